// A worker pool for blocking work that grows with demand.
//
// A task goes to an idle worker when there is one, else to a new thread (up
// to `max_threads`, past which tasks queue). Workers idle for `keep_alive`
// end. Engine calls have no time limit, so a fixed small pool would starve.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>

namespace util {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();  // waits for queued and running tasks
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void execute(std::function<void()> task);

  // Runs `fn` on the pool; the future carries its result or its exception.
  template <class F>
  auto spawn(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    execute([task] { (*task)(); });
    return fut;
  }

  std::size_t thread_count();

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
};

// The process-wide pool for long command bodies.
BlockingPool& blocking_pool();

}  // namespace util
