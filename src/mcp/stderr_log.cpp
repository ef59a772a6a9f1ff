/*
 * Drains a child's error pipe on a detached thread, into memory at first and into a log file once
 * to_log has opened one. The thread holds its own reference to Shared, so it may outlive the
 * ChildStderr object. The mutex guards all shared fields, and the end of the pipe closes the log
 * and wakes text_after_exit.
 */
#include "mcp/stderr_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "proc_util/io.h"

namespace mcp {

namespace {
constexpr std::size_t kMemoryCap = 64u << 10;
}  // namespace

struct ChildStderr::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::string kept;
  bool ended = false;
  proc_util::Fd log;
  std::uintmax_t log_size = 0;

  // Called with `m` held.
  void take(const char* data, std::size_t n) {
    if (!log) {
      // The inner minimum keeps the subtraction from wrapping. With 65000 bytes kept and 1000
      // arriving, 536 are added.
      kept.append(data, std::min(n, kMemoryCap - std::min(kMemoryCap, kept.size())));
      return;
    }
    const std::size_t room = log_size < kMaxLogBytes ? static_cast<std::size_t>(kMaxLogBytes - log_size) : 0;
    const std::size_t keep = std::min(room, n);
    if (keep > 0 && proc_util::write_all(log.get(), std::string_view(data, keep))) log_size += keep;
  }
};

ChildStderr::ChildStderr(proc_util::Fd fd) : shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  std::thread([shared, fd = std::move(fd)]() mutable {
    char buf[8192];
    for (;;) {
      // Reads without the lock, so a quiet child does not hold up the other methods. An empty
      // descriptor counts as the end.
      ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : 0;
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> l(shared->m);
      if (n <= 0) {
        shared->ended = true;
        shared->log.reset();
        shared->cv.notify_all();
        return;
      }
      shared->take(buf, static_cast<std::size_t>(n));
    }
  }).detach();
}

std::string ChildStderr::text_after_exit(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(shared_->m);
  shared_->cv.wait_for(l, wait, [&] { return shared_->ended; });
  return shared_->kept;
}

void ChildStderr::to_log(const std::filesystem::path& log) {
  std::lock_guard<std::mutex> l(shared_->m);
  // The thread has already finished, so the kept text stays in memory for text_after_exit.
  if (shared_->ended) return;
  proc_util::Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    shared_->kept.clear();
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kMaxLogBytes) {
    // If truncating fails the old size stands, and take then finds no room and writes nothing.
    if (::ftruncate(fd.get(), 0) == 0) st.st_size = 0;
  }
  shared_->log = std::move(fd);
  shared_->log_size = static_cast<std::uintmax_t>(st.st_size);
  std::string kept = std::move(shared_->kept);
  shared_->kept.clear();
  // The log is already set, so this goes to the file; the lock held throughout keeps newer output
  // behind it.
  shared_->take(kept.data(), kept.size());
}

}  // namespace mcp
