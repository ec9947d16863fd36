#pragma once
// A second start of the program asks the first to show its window instead of opening one of
// its own: it connects to the Unix socket "quorvanta.sock" in the configuration folder, which
// the first program listens on while its window is open. Only the folder's user reaches the
// socket (the folder is 0700, and the peer's user id is checked); no bytes are read or
// written: the connection itself is the request.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/runtime.hpp"

namespace quorvanta::shell {

inline constexpr const char* kWindowSocket = "quorvanta.sock";

class WindowRequests {
 public:
  // Listens on `socket` (a stale one of an ended program is replaced) while it lives; `show`
  // runs on the blocking pool once per request. A socket that cannot be made (a path too long
  // for one) is logged and the program goes on without it.
  WindowRequests(base::Runtime& runtime, std::filesystem::path socket, std::function<void()> show);
  // Stops listening and removes the socket.
  ~WindowRequests();
  WindowRequests(const WindowRequests&) = delete;
  WindowRequests& operator=(const WindowRequests&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Asks the program listening on `socket` to show its window; false when none listens.
bool request_window(const std::filesystem::path& socket);

}  // namespace quorvanta::shell
