#pragma once
// Mutexes the compiler checks. Mutex and SharedMutex wrap std::mutex and std::shared_mutex and
// carry clang's capability attributes, so that with -Wthread-safety clang reports, at build
// time, state read or written without the mutex that guards it (QV_GUARDED_BY), functions
// called without a mutex they need (QV_REQUIRES) or with one they take themselves
// (QV_EXCLUDES), and locks left held at the end of a scope. Under other compilers the
// annotations expand to nothing and the types are the standard ones underneath.
//
// Take the mutexes through the guards below: LockGuard (exclusive, for the scope), SharedLock
// (shared, for the scope) and UniqueLock (exclusive, may be unlocked and relocked early, and
// hands std::condition_variable its std::unique_lock through native()). Where the analysis
// cannot follow what the code does, QV_NO_THREAD_SAFETY_ANALYSIS turns it off for one
// function, with a line saying why.
//
// Failures: as std::mutex and std::shared_mutex (std::system_error when the system refuses).
// Blocking: lock(), lock_shared() and the guards' constructors wait for the mutex.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// On a type: objects of it are capabilities (mutexes) named `x` in the compiler's messages.
#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
// On a type: objects of it hold a capability for their lifetime (lock guards).
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// On a member or variable: read and written only with the mutex held (read: held shared).
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to is guarded by the mutex.
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
// On a mutex: the order in which it is taken with the others named.
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the mutexes (exclusively / at least shared).
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the mutexes and returns with them held.
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it releases mutexes the caller held.
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QV_RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes the mutexes when it returns the value given first.
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the mutexes (the function takes them itself).
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns only when the mutex is held (checked at run time, or known).
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define QV_ASSERT_SHARED_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: it returns (a reference to) the mutex named.
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// On a function: not analysed. Only with a comment saying why the analysis cannot follow it.
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quorvanta::utils {

template <typename M>
class UniqueLock;

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QV_ACQUIRE() { mutex_.lock(); }
  void unlock() QV_RELEASE() { mutex_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds this mutex, where it cannot see the lock taken
  // (a callback run under a lock its caller took). Checks nothing at run time.
  void assert_held() const QV_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock<Mutex>;
  std::mutex mutex_;
};

class QV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QV_ACQUIRE() { mutex_.lock(); }
  void unlock() QV_RELEASE() { mutex_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lock_shared() QV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() QV_RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool try_lock_shared() QV_TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

  void assert_held() const QV_ASSERT_CAPABILITY(this) {}
  void assert_held_shared() const QV_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  friend class UniqueLock<SharedMutex>;
  std::shared_mutex mutex_;
};

// Holds the mutex exclusively for its scope (std::lock_guard).
template <typename M>
class QV_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() QV_RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mutex_;
};

// Holds a SharedMutex shared for its scope (std::shared_lock).
class QV_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mutex) QV_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLock() QV_RELEASE() { mutex_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds the mutex exclusively from its construction; unlock() and lock() release and take it
// again inside the scope, and the destructor releases it if held (std::unique_lock).
// native() is the std::unique_lock underneath, for std::condition_variable's waits. The
// analysis cannot see the wait call its predicate, so a predicate that reads guarded state says
// that it runs with the mutex held:
//   changed_.wait(lock.native(), [this]() QV_REQUIRES(mutex_) { return ready_; });
template <typename M>
class QV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mutex) QV_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() QV_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() QV_ACQUIRE() { lock_.lock(); }
  void unlock() QV_RELEASE() { lock_.unlock(); }

  auto& native() { return lock_; }

 private:
  std::unique_lock<decltype(M::mutex_)> lock_;
};

template <typename M>
UniqueLock(M&) -> UniqueLock<M>;

}  // namespace quorvanta::utils
