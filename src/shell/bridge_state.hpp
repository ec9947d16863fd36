#pragma once
// Inside the command channel: the state its HTTP sessions, event sessions and start-up share.
// Included only by the channel's own files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "shell/bridge.hpp"
#include "shell/bridge_policy.hpp"
#include "shell/call.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::shell::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kServerName = "Quorvanta";

// The error text as a JSON string.
std::string json_string(std::string_view text);

// Keeps an operation's completion alive; the last copy to go sets the promise.
struct Completion {
  std::promise<void> promise;
  ~Completion() { promise.set_value(); }
};
using CompletionRef = std::shared_ptr<Completion>;

// An open connection the channel closes when it stops.
class Session {
 public:
  virtual ~Session() = default;
  virtual void close(CompletionRef done) = 0;
};

class EventSession;

struct BridgeState : std::enable_shared_from_this<BridgeState> {
  BridgeState(base::Runtime& rt, Dispatch d, Shell& s, BridgeOptions o);

  base::Runtime& runtime;
  Dispatch dispatch;
  Shell& shell;
  BridgeOptions options;
  net::io_context& ioc;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};
  LoopbackAuthority authority;
  std::optional<net::steady_timer> retry_timer;

  utils::Mutex mutex;
  bool started QV_GUARDED_BY(mutex) = false;
  bool stopped QV_GUARDED_BY(mutex) = false;
  std::vector<std::weak_ptr<Session>> sessions QV_GUARDED_BY(mutex);
  std::vector<std::weak_ptr<EventSession>> subscribers QV_GUARDED_BY(mutex);

  void accept();
  void on_accept(boost::beast::error_code ec, tcp::socket socket);
  // False once stopped: the session is then to be closed at once.
  bool track(const std::shared_ptr<Session>& session);
  bool subscribe(const std::shared_ptr<EventSession>& session);
  void on_event(std::string_view window, std::string_view event, std::string_view payload);

  // Nothing when the request may go on; else the refusal to send.
  std::optional<Response> screen(const Request& req, const Target& target) const;
  Response make_response(const Request& req, http::status status, std::string body,
                         std::string_view content_type = "application/json") const;
  // Lets a page of the shell read the answer: its origin echoed, when the request came from one.
  void allow_page_origin(http::fields& headers, std::string_view origin) const;
  // The answer to a cross-origin preflight of a page of the shell.
  Response preflight(const Request& req) const;
};

// Serves one accepted connection until it closes or the channel stops; false (the connection
// dropped) once the channel has stopped.
bool start_http_session(std::shared_ptr<BridgeState> state, tcp::socket&& socket);

// Takes over a connection whose request, screened, is an object transfer (/transfer/<command>):
// its body (still to be read after `buffer`) streams into a file, not into memory.
void start_transfer_session(std::shared_ptr<BridgeState> state, tcp::socket&& socket, Target target,
                            http::request_parser<http::string_body>&& parser,
                            boost::beast::flat_buffer&& buffer);

// Takes over a connection whose request asked for the event stream of one window.
void start_event_session(std::shared_ptr<BridgeState> state, tcp::socket&& socket,
                         std::string window, Request request);

}  // namespace quorvanta::shell::detail
