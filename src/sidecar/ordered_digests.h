// Content digests (`sha256_file_lower`) computed on a few worker threads
// while their caller goes on, and handed back strictly in the order they
// were asked for, so that what depends on earlier digests sees them first.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sidecar {

class OrderedDigests {
 public:
  // `take(tag, digest)` receives each digest, on the caller's thread.
  using Take = std::function<void(std::size_t tag, std::optional<std::string> digest)>;

  OrderedDigests(std::size_t workers, Take take);
  ~OrderedDigests();  // stops the workers; digests not taken are dropped
  OrderedDigests(const OrderedDigests&) = delete;
  OrderedDigests& operator=(const OrderedDigests&) = delete;

  // Starts hashing `path`; `meta` is its metadata (links followed) when the
  // caller has just read it. When many wait already, first takes the oldest.
  void add(std::size_t tag, std::string path, const std::optional<struct stat>& meta = std::nullopt);
  bool empty() const { return jobs_.empty(); }
  // Takes every digest asked for so far, in order.
  void drain();

  // The worker count for the host: its cores, at most 4.
  static std::size_t default_workers();

 private:
  struct Job {
    std::size_t tag;
    std::string path;  // a plain string: a path would split it on this thread
    std::optional<struct stat> meta;
    std::optional<std::string> digest;
    bool done = false;
  };
  static std::optional<std::string> digest_of(const Job& job);
  // Wakes the idle workers, or starts one more; with no worker to be had,
  // hashes what waits on this thread.
  void wake(std::unique_lock<std::mutex>& lock);
  void take_oldest();
  void work();

  Take take_;
  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job> jobs_;     // in the order asked for; only this side adds and removes
  std::size_t started_ = 0;  // jobs at the front that a worker has begun
  std::size_t idle_ = 0;
  bool waiting_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace sidecar
