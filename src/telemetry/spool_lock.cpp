#include "telemetry/spool_lock.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace telemetry {

namespace {

// gettid is a bare system call: safe in a signal handler.
pid_t this_thread_id() { return gettid(); }

}  // namespace

void SpoolLock::lock() {
  const pid_t me = this_thread_id();
  for (int attempt = 0;; ++attempt) {
    pid_t expected = 0;
    if (owner_.compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
    // Holders only read or rewrite a small file: brief yields, then short naps.
    if (attempt < 64) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void SpoolLock::unlock() { owner_.store(0, std::memory_order_release); }

bool SpoolLock::try_lock_from_signal(int max_ms) {
  const pid_t me = this_thread_id();
  const timespec nap{0, 1000000};  // 1 ms
  for (int i = 0; i <= max_ms; ++i) {
    pid_t expected = 0;
    if (owner_.compare_exchange_strong(expected, me, std::memory_order_acquire)) return true;
    if (expected == me) return false;  // the fault happened inside the spool code
    nanosleep(&nap, nullptr);
  }
  return false;
}

namespace {
// Constant-initialised: usable from a signal handler at any time.
constinit SpoolLock g_spool_lock;
}  // namespace

SpoolLock& spool_lock() { return g_spool_lock; }

}  // namespace telemetry
