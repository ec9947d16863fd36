// Compiled, not run, by the thread_safety_* tests (clang only): without a case macro every use
// below is correct and compiles with -Wthread-safety -Wthread-safety-beta -Werror (the beta set
// checks the order between mutexes written with QV_ACQUIRED_BEFORE); each case macro adds one
// misuse that clang must refuse, so that annotations that went quiet (a macro expanding to
// nothing, a guard losing its attribute, a warning set dropped) fail a test instead of letting
// races through.

#include <condition_variable>

#include "utils/mutex.hpp"

namespace {

using quorvanta::utils::LockGuard;
using quorvanta::utils::Mutex;
using quorvanta::utils::SharedLock;
using quorvanta::utils::SharedMutex;
using quorvanta::utils::UniqueLock;

class Counter {
 public:
  void add() QV_EXCLUDES(mutex_) {
    LockGuard lock(mutex_);
    add_locked();
  }
  int read() const {
    SharedLock lock(table_mutex_);
    return table_;
  }
  void write(int value) {
    LockGuard lock(table_mutex_);
    table_ = value;
  }
  void wait_ready() {
    UniqueLock lock(mutex_);
    ready_.wait(lock.native(), [this]() QV_REQUIRES(mutex_) { return count_ > 0; });
    lock.unlock();
    lock.lock();
    ++count_;
  }
  void save() {
    LockGuard order(order_mutex_);
    LockGuard lock(mutex_);
    ++count_;
  }

#ifdef QV_PROBE_UNLOCKED_READ
  int unlocked_read() const {
    return count_;
  }
#endif
#ifdef QV_PROBE_WRITE_UNDER_SHARED
  void write_under_shared() {
    SharedLock lock(table_mutex_);
    table_ = 1;
  }
#endif
#ifdef QV_PROBE_CALL_WITHOUT_LOCK
  void call_without_lock() {
    add_locked();
  }
#endif
#ifdef QV_PROBE_USE_AFTER_UNLOCK
  void use_after_unlock() {
    UniqueLock lock(mutex_);
    lock.unlock();
    ++count_;
  }
#endif
#ifdef QV_PROBE_PREDICATE_WITHOUT_LOCK
  void predicate_without_lock() {
    UniqueLock lock(mutex_);
    ready_.wait(lock.native(), [this] { return count_ > 0; });
  }
#endif
#ifdef QV_PROBE_LOCK_TWICE
  void lock_twice() {
    LockGuard lock(mutex_);
    add();
  }
#endif
#ifdef QV_PROBE_WRONG_ORDER
  void wrong_order() {
    LockGuard lock(mutex_);
    LockGuard order(order_mutex_);
    ++count_;
  }
#endif

 private:
  void add_locked() QV_REQUIRES(mutex_) {
    ++count_;
  }

  // Taken before mutex_ whenever both are held.
  Mutex order_mutex_ QV_ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_;
  std::condition_variable ready_;
  int count_ QV_GUARDED_BY(mutex_) = 0;
  mutable SharedMutex table_mutex_;
  int table_ QV_GUARDED_BY(table_mutex_) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.add();
  counter.write(counter.read());
  counter.wait_ready();
  counter.save();
}
