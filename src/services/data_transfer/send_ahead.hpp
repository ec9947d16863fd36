#pragma once
// The sends of a write on a thread of their own, one at a time and in order, so that the next
// batch is read and converted while the one before is on the wire.

#include <condition_variable>
#include <exception>
#include <functional>
#include <thread>

#include "utils/mutex.hpp"

namespace quorvanta::services::data_transfer {

class SendAhead {
 public:
  SendAhead() = default;
  ~SendAhead();
  SendAhead(const SendAhead&) = delete;
  SendAhead& operator=(const SendAhead&) = delete;

  // Waits for the send before (rethrowing what it threw), then starts `send`.
  void start(std::function<void()> send);
  // Waits until no send is in flight; rethrows what the last one threw.
  void wait();

 private:
  void run();

  utils::Mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_ QV_GUARDED_BY(mutex_);
  bool busy_ QV_GUARDED_BY(mutex_) = false;
  bool quit_ QV_GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ QV_GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace quorvanta::services::data_transfer
