#pragma once
// A value behind a mutex that marks itself poisoned when a holder leaves by an exception, so
// that later lockers get an error text instead of possibly half-changed state. A value whose
// readers must never wait for a holder (a command answered on an io lane, while a holder saves
// the value to a file) can also be read as a snapshot: the value as the last holder left it.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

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
      if (std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
        if (owner_->snapshots_) owner_->published_.store(nullptr);
      } else if (owner_->snapshots_) {
        owner_->publish();
      }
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

  // From now on each holder's value is published as it leaves, for snapshot(): a copy per
  // release of the lock, so only for small values.
  void keep_snapshots() {
    auto l = lock();
    snapshots_ = true;
  }

  // The value as the last holder left it, read without taking the lock (a few atomic
  // instructions, never a wait on a holder). Nothing before keep_snapshots() and once the lock
  // is poisoned: the caller then reads through lock(), which reports it.
  std::shared_ptr<const T> snapshot() const { return published_.load(std::memory_order_acquire); }

 private:
  void publish() {
    if constexpr (std::is_copy_constructible_v<T>)
      published_.store(std::make_shared<const T>(value_), std::memory_order_release);
  }

  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
  bool snapshots_ = false;
  std::atomic<std::shared_ptr<const T>> published_;
};

}  // namespace quorvanta::utils
