#pragma once
// A value behind a mutex that marks itself poisoned when a holder leaves by an exception, so
// that later lockers get an error text instead of possibly half-changed state.

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quorvanta::utils {

class LockPoisoned : public std::runtime_error {
 public:
  LockPoisoned() : std::runtime_error("poisoned lock: another task failed inside") {}
};

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) throw LockPoisoned();
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Throws LockPoisoned when an earlier holder left by an exception.
  Lock lock() { return Lock(*this); }

  // A copy of the value under the lock.
  T get() {
    auto l = lock();
    return *l;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace quorvanta::utils
