#pragma once
// Stopping work that is under way: a command call carries a token that its caller cancels
// (the channel, when the request that asked for the call goes away). The token is installed on
// the thread that runs the call, so the I/O underneath (HTTP requests, Flight calls, IoTDB
// statements, transfer loops) sees it without being handed it through every layer, and a
// cancelled call ends as one whose time limit answered: its request aborted and its connection
// closed.

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace quorvanta::utils {

// A token is cheap to copy and to check; a default one is never cancelled.
using CancelToken = std::stop_token;
using CancelSource = std::stop_source;

// The text of a call that was stopped.
inline constexpr const char* kStoppedText = "操作已停止";

// The failure of work stopped through its token.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error(kStoppedText) {}
};

// The token of the work running on this thread; a never-cancelled one outside a call.
CancelToken current_cancellation();

// True when the work running on this thread has been cancelled.
bool cancellation_requested();

// Throws Cancelled when the work running on this thread has been cancelled.
void throw_if_cancelled();

// Installs a token as this thread's for the scope's life; the previous one comes back after.
class CancelScope {
 public:
  explicit CancelScope(CancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken previous_;
};

// Runs `action` once, on the cancelling thread, when the token is cancelled while the watch
// lives (at once when it already is). Destroying the watch waits for an action under way on
// another thread, so that what the action touches may go right after.
class CancelWatch {
 public:
  CancelWatch(const CancelToken& token, std::function<void()> action)
      : callback_(token, Action{std::move(action)}) {}

 private:
  struct Action {
    std::function<void()> run;
    void operator()() noexcept {
      try {
        run();
      } catch (...) {
      }
    }
  };
  std::stop_callback<Action> callback_;
};

}  // namespace quorvanta::utils
