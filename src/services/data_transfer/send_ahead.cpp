/*
 * Runs one job at a time on a worker thread, which the first start creates and later ones reuse.
 * busy_ is the handshake: start sets it after storing the job, run clears it when the job has
 * ended, and wait and the destructor block until it is clear. What a job throws is kept in
 * failure_ until the next wait or start rethrows it.
 */
#include "services/data_transfer/send_ahead.hpp"

#include <utility>

#include "utils/cancellation.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services::data_transfer {

SendAhead::~SendAhead() {
  {
    utils::UniqueLock lock(mutex_);
    changed_.wait(lock.native(), [this]() QV_REQUIRES(mutex_) { return !busy_; });
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SendAhead::wait() {
  utils::UniqueLock lock(mutex_);
  changed_.wait(lock.native(), [this]() QV_REQUIRES(mutex_) { return !busy_; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void SendAhead::start(std::function<void()> send) {
  wait();
  {
    utils::LockGuard lock(mutex_);
    // The send runs under the caller's token, so that a stopped call ends the request on the
    // wire too.
    job_ = [token = utils::current_cancellation(), send = std::move(send)] {
      const utils::CancelScope scope(token);
      send();
    };
    busy_ = true;
  }
  if (!thread_.joinable())
    thread_ = std::thread([this] { run(); });
  else
    changed_.notify_all();
}

void SendAhead::run() {
  utils::UniqueLock lock(mutex_);
  for (;;) {
    changed_.wait(lock.native(), [this]() QV_REQUIRES(mutex_) { return busy_ || quit_; });
    if (!busy_) return;
    auto job = std::move(job_);
    lock.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // Destroys the send and its captures while busy_ still holds, so none of them outlives a wait.
    job = nullptr;
    lock.lock();
    failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace quorvanta::services::data_transfer
