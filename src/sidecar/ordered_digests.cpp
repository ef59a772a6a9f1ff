#include "sidecar/ordered_digests.h"

#include <algorithm>
#include <array>
#include <new>
#include <system_error>

#include "sidecar/fingerprint.h"

namespace sidecar {

namespace {

// Bounds what waits (and its memory) when the walk outruns the hashing.
constexpr std::size_t kMaxPending = 4096;
// Jobs not yet begun that wake the workers: a wake-up costs more than
// hashing a small file, so workers are woken by the batch, not by the job.
constexpr std::size_t kWakeBatch = 32;
// Most jobs a worker takes at once.
constexpr std::size_t kClaim = 16;

}  // namespace

OrderedDigests::OrderedDigests(std::size_t workers, Take take)
    : take_(std::move(take)), max_workers_(std::max<std::size_t>(workers, 1)) {}

OrderedDigests::~OrderedDigests() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

std::size_t OrderedDigests::default_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

std::optional<std::string> OrderedDigests::digest_of(const Job& job) {
  try {
    return job.meta ? sha256_file_lower(job.path, *job.meta) : sha256_file_lower(job.path);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void OrderedDigests::add(std::size_t tag, std::string path, const std::optional<struct stat>& meta) {
  if (jobs_.size() >= kMaxPending) take_oldest();
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.push_back({tag, std::move(path), meta, std::nullopt, false});
  if (jobs_.size() - started_ >= kWakeBatch) wake(lock);
}

void OrderedDigests::wake(std::unique_lock<std::mutex>& lock) {
  if (idle_ > 0) {
    lock.unlock();
    work_cv_.notify_one();
    lock.lock();
    return;
  }
  if (workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
    }
  }
  if (!workers_.empty()) return;
  while (started_ < jobs_.size()) {  // no thread to be had: hash here
    Job& job = jobs_[started_++];
    job.digest = digest_of(job);
    job.done = true;
  }
}

void OrderedDigests::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (started_ == jobs_.size()) {
      ++idle_;
      work_cv_.wait(lock, [this] { return stopping_ || started_ < jobs_.size(); });
      --idle_;
      continue;
    }
    // A share of what waits, so the lock is taken once for several files.
    // Claimed jobs stay put (meanwhile the deque only grows at the back, and
    // the front is removed only once done), and the other side reads a
    // digest only after it sees the job done.
    std::array<Job*, kClaim> mine{};
    const std::size_t n = std::clamp<std::size_t>((jobs_.size() - started_) / max_workers_, 1, kClaim);
    for (std::size_t i = 0; i < n; ++i) mine[i] = &jobs_[started_++];
    lock.unlock();
    for (std::size_t i = 0; i < n; ++i) mine[i]->digest = digest_of(*mine[i]);
    lock.lock();
    for (std::size_t i = 0; i < n; ++i) mine[i]->done = true;
    if (waiting_ && jobs_.front().done) done_cv_.notify_one();
  }
}

void OrderedDigests::take_oldest() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!jobs_.front().done) {
    wake(lock);
    waiting_ = true;
    done_cv_.wait(lock, [this] { return jobs_.front().done; });
    waiting_ = false;
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  --started_;
  lock.unlock();
  take_(job.tag, std::move(job.digest));
}

void OrderedDigests::drain() {
  while (!jobs_.empty()) take_oldest();
}

}  // namespace sidecar
