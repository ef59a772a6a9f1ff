// A value behind a mutex that remembers a holder that failed.
//
// When a guard is destroyed while an exception unwinds through the locked
// section, the value is marked broken: its state may be half-changed. Later
// takers see `broken()`; `lock()` refuses a broken value by throwing
// BrokenLock, while `lock_ignoring_broken()` hands it out anyway for the few
// callers that must go on (for example the exit path).
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace util {

struct BrokenLock : std::runtime_error {
  BrokenLock() : std::runtime_error("lock broken by an earlier failure") {}
};

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Throws BrokenLock when an earlier holder failed.
  Guard lock() {
    Guard g(*this);
    if (broken_) throw BrokenLock();
    return g;
  }
  Guard lock_ignoring_broken() { return Guard(*this); }
  bool broken() {
    std::lock_guard<std::mutex> l(mutex_);
    return broken_;
  }
  // A copy of the value, taken under the lock (refuses a broken value).
  T get() { return *lock(); }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace util
