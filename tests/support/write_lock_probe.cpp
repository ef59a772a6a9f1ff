#include "support/write_lock_probe.h"

#include <cstring>
#include <thread>

namespace testsupport {

namespace {

// The write lock of a WAL database is the first shared-memory lock slot.
constexpr int kWalWriteLock = 0;

std::atomic<int> refused{0};
sqlite3_vfs* base = nullptr;
// The real file's methods with xShmLock replaced; one copy serves every file
// of the base VFS, whose files all share one method table per kind.
const sqlite3_io_methods* real_methods = nullptr;
sqlite3_io_methods probe_methods{};

int probe_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const int rc = real_methods->xShmLock(f, offset, n, flags);
  if (rc == SQLITE_BUSY && offset == kWalWriteLock && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE))
    refused.fetch_add(1);
  return rc;
}

int probe_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  const int rc = base->xOpen(base, name, f, flags, out_flags);
  if (rc != SQLITE_OK || f->pMethods == nullptr || f->pMethods->iVersion < 2) return rc;
  if (real_methods == nullptr) {
    real_methods = f->pMethods;
    probe_methods = *real_methods;
    probe_methods.xShmLock = probe_shm_lock;
  }
  if (f->pMethods == real_methods) f->pMethods = &probe_methods;
  return rc;
}

}  // namespace

WriteLockProbe::WriteLockProbe() {
  previous_ = sqlite3_vfs_find(nullptr);
  base = previous_;
  real_methods = nullptr;
  refused = 0;
  // The base VFS's own data (pAppData) stays, so its other methods work
  // when called with the probe.
  vfs_ = *previous_;
  vfs_.pNext = nullptr;
  vfs_.zName = "tessorin-write-lock-probe";
  vfs_.xOpen = probe_open;
  sqlite3_vfs_register(&vfs_, 1);
}

WriteLockProbe::~WriteLockProbe() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(previous_, 1);
}

int WriteLockProbe::refusals() const { return refused.load(); }

bool WriteLockProbe::wait_for_refusal(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (refused.load() == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
