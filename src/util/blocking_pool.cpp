/*
 * Runs queued tasks on detached threads that are started on demand and end after idling. One mutex
 * guards the queue, the counters and the stop flag, and is released while a worker runs a task.
 * work_cv_ wakes workers, and done_cv_ tells the destructor that a worker has ended.
 */
#include "util/blocking_pool.h"

#include <thread>

namespace util {

// With a limit of 0 no worker could ever start, so it is raised to 1.
BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  work_cv_.notify_all();
  // Detached threads cannot be joined, so the count reaching 0 stands in for that.
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::execute(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  // Compared with the queue length, not with 0, since a woken worker stays counted as idle until
  // it runs: one idle worker and two queued tasks call for another thread.
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    // Counted before it starts, so the destructor waits for it too.
    ++threads_;
    try {
      std::thread([this] { worker_loop(); }).detach();
    } catch (...) {
      --threads_;
      if (threads_ == 0) {
        // No worker can run it: run here rather than lose it.
        auto t = std::move(queue_.back());
        queue_.pop_back();
        // Unlocked first, because the task may itself call execute.
        lock.unlock();
        t();
      }
    }
  }
}

void BlockingPool::worker_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      // Reached only with an empty queue, so queued tasks still run after stopping_ is set.
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      // False means the idle time passed with no work and no stop.
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks from spawn() keep their exception in the future; others are dropped.
    }
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool();  // lives until exit; detached workers may outlive main
  return *pool;
}

}  // namespace util
