// Test support: sees a SQLite connection wait for the write lock of a vault
// in write-ahead-log mode. While a probe lives, connections opened with the
// default VFS go through it; it counts each attempt on the write lock that
// another connection's lock refused as busy (the waiter then retries in its
// busy handler).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>

namespace testsupport {

class WriteLockProbe {
 public:
  WriteLockProbe();   // registers the probe as the default VFS
  ~WriteLockProbe();  // the previous default again
  WriteLockProbe(const WriteLockProbe&) = delete;
  WriteLockProbe& operator=(const WriteLockProbe&) = delete;

  // Refused attempts so far.
  int refusals() const;
  // Waits until at least one attempt was refused; false at the deadline.
  bool wait_for_refusal(std::chrono::milliseconds limit) const;

 private:
  sqlite3_vfs vfs_{};
  sqlite3_vfs* previous_ = nullptr;
};

}  // namespace testsupport
