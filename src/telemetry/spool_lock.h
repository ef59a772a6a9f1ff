// The process-wide lock of the diagnostics spool file.
//
// A plain mutex would do for ordinary callers, but the crash recorder also
// takes this lock from signal handlers, where waiting on a mutex is not
// allowed and where the faulting thread may already hold it. So the lock is a
// lock-free atomic holding the owner's thread id: ordinary callers wait for it
// with short sleeps, the crash recorder tries it a bounded number of times
// with async-signal-safe calls only and gives up when its own thread holds it.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace telemetry {

class SpoolLock {
 public:
  // Waits until the lock is free and takes it (BasicLockable).
  void lock();
  void unlock();
  // For signal handlers: tries for about `max_ms` milliseconds; false when the
  // calling thread already holds the lock or it stays taken.
  bool try_lock_from_signal(int max_ms);

 private:
  std::atomic<pid_t> owner_{0};
  static_assert(std::atomic<pid_t>::is_always_lock_free);
};

// The one lock held by every read, rewrite and deletion of the spool file.
SpoolLock& spool_lock();

}  // namespace telemetry
