#pragma once
// The command channel: a loopback HTTP/WebSocket server through which an interface, a script or
// a test calls the core's commands and receives its events. Every request carries the per-run
// token; Host and Origin must name the loopback address.
//
//   POST /ipc/<command>[?window=<label>]   body: the argument object   -> 200 / 400 / 404
//   GET  /events?window=<label>            WebSocket: {"event": name, "payload": value}
//   GET  /  and  /index.html               the interface's start page (sets the token cookie)
//   GET  /channel.js                       the channel script the page loads first
//   GET  /assets/… /locales/… /user-docs/… the interface's files
//   GET  /menu                             the current menu bar as JSON
//   POST /menu/<id>                        a click on the menu item <id>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "manifest/embedded_assets.hpp"
#include "shell/call.hpp"

namespace quorvanta::shell {

class Shell;
namespace detail {
struct BridgeState;
}

struct BridgeOptions {
  std::string token;       // empty: a random token is made when the bridge is built
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::uint64_t body_limit = 64ull << 20;
  std::chrono::milliseconds header_timeout{
      30'000};  // also the idle time of a kept-alive connection
  std::chrono::milliseconds body_timeout{300'000};
  // Origins of pages served by the shell itself (the desktop window's "quorvanta://app"): they
  // may call across origins, with the token like everyone else.
  std::vector<std::string> page_origins;
  // The interface's files the channel serves to a browser; none: only the channel itself.
  std::shared_ptr<const manifest::AssetTable> interface;

  // QUORVANTA_BRIDGE_TOKEN and QUORVANTA_BRIDGE_PORT when set, else a random token and an
  // ephemeral port. Throws ShellError for a value that cannot be used.
  static BridgeOptions from_environment();
};

// 32 random bytes (OpenSSL RAND_bytes) as 64 lower-case hex digits.
std::string random_token();

class Bridge {
 public:
  // The runtime, the shell and whatever dispatch calls into must outlive the bridge.
  Bridge(base::Runtime& runtime, Dispatch dispatch, Shell& shell, BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 and starts serving on the runtime's io_context. Throws ShellError.
  void start();
  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string url() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // Closes the listening socket and every open connection; calls in flight are answered to
  // nobody. Waits for the closing to be carried out unless called on an io thread. Idempotent.
  void stop();

 private:
  std::shared_ptr<detail::BridgeState> impl_;
};

// Watches SIGINT and SIGTERM (on the runtime's io_context) from its construction until it is
// destroyed: a signal that arrives before wait() is kept for it, and one that arrives after is
// ignored rather than ending the process at once. Made before the channel opens, so that a
// signal sent once the channel answers always ends the run in order. The headless run:
//   ShutdownSignals signals(runtime);
//   Bridge bridge(runtime, dispatcher.as_dispatch(), shell, BridgeOptions::from_environment());
//   bridge.start();
//   std::printf("Quorvanta interface: %s\n", bridge.url().c_str()); std::fflush(stdout);
//   signals.wait();
//   bridge.stop();  /* then stop background loops, runtime.shutdown() */
class ShutdownSignals {
 public:
  explicit ShutdownSignals(base::Runtime& runtime);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Blocks the calling thread (not one of the runtime's) until SIGINT or SIGTERM has arrived;
  // the signal's number.
  int wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanta::shell
