#include "shell/bridge.hpp"

#include <charconv>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>

#include "base/runtime.hpp"
#include "shell/bridge_state.hpp"
#include "shell/shell.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::shell::bridge");

namespace quorvanta::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {
// Longer than the one second an event session allows its closing handshake, so one silent client
// does not use up the whole wait.
constexpr std::chrono::seconds kStopWait{3};
}  // namespace

namespace detail {

std::string json_string(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

BridgeState::BridgeState(base::Runtime& rt, Dispatch d, Shell& s, BridgeOptions o)
    : runtime(rt),
      dispatch(std::move(d)),
      shell(s),
      options(std::move(o)),
      ioc(rt.io()),
      strand(net::make_strand(ioc)),
      acceptor(strand) {}

// Registers a session for stop() to close. The flag and the list share the mutex, so a session is
// either in the list that stop() sweeps or refused here. The list holds weak references and does
// not keep sessions alive; expired ones are removed on each call so that it does not grow with
// every connection.
bool BridgeState::track(const std::shared_ptr<Session>& session) {
  utils::LockGuard lock(mutex);
  if (stopped) return false;
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  sessions.push_back(session);
  return true;
}

void BridgeState::accept() {
  // Each socket gets its own strand on connection_io, while on_accept runs on the acceptor's
  // strand. The bound shared pointer keeps the state alive as long as the accept is pending.
  acceptor.async_accept(net::make_strand(runtime.connection_io()),
                        beast::bind_front_handler(&BridgeState::on_accept, shared_from_this()));
}

void BridgeState::on_accept(beast::error_code ec, tcp::socket socket) {
  // The second test catches an accept that had already completed when stop() closed the acceptor.
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    QLOG_WARN("接受连接失败: {}", ec.message());
    retry_timer.emplace(strand, std::chrono::milliseconds(100));
    // Cancelling reports an error here, but a timer that had already expired reports none, so
    // is_open() is tested too.
    retry_timer->async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e && self->acceptor.is_open()) self->accept();
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // A false result ends the accept loop, because no further accept is started.
  if (!start_http_session(shared_from_this(), std::move(socket))) return;
  accept();
}

}  // namespace detail

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ShellError("无法生成随机访问令牌");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first: 0xAF splits into 10 and 15 and becomes "af".
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

BridgeOptions BridgeOptions::from_environment() {
  BridgeOptions options;
  if (const char* token = std::getenv("QUORVANTA_BRIDGE_TOKEN"); token && *token) {
    check_token(token);
    options.token = token;
  } else {
    options.token = random_token();
  }
  if (const char* port = std::getenv("QUORVANTA_BRIDGE_PORT"); port && *port) {
    std::string_view text(port);
    unsigned value = 0;
    // The whole text must be a decimal number: "8080" passes, "80a" stops before the end, "-1"
    // does not parse as unsigned, and "70000" exceeds 65535.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
      throw ShellError(fmt::format("无效的 QUORVANTA_BRIDGE_PORT: {}", text));
    options.port = static_cast<std::uint16_t>(value);
  }
  return options;
}

Bridge::Bridge(base::Runtime& runtime, Dispatch dispatch, Shell& shell, BridgeOptions options) {
  if (options.token.empty())
    options.token = random_token();
  else
    check_token(options.token);
  impl_ = std::make_shared<detail::BridgeState>(runtime, std::move(dispatch), shell,
                                                std::move(options));
  // The listener holds only a weak reference, so the shell does not keep the state alive and
  // events after the bridge is gone are dropped.
  shell.add_event_listener(
      [weak = std::weak_ptr<detail::BridgeState>(impl_)](
          std::string_view window, std::string_view event, std::string_view payload) {
        if (auto impl = weak.lock()) impl->on_event(window, event, payload);
      });
}

Bridge::~Bridge() {
  stop();
}

void Bridge::start() {
  {
    utils::LockGuard lock(impl_->mutex);
    // The flag is set before binding and stays set if binding fails, so one bridge gets a single
    // attempt.
    if (impl_->started || impl_->stopped) throw ShellError("命令通道已经启动过");
    impl_->started = true;
  }
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), impl_->options.port);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the message
  // below.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw ShellError(fmt::format("无法监听 127.0.0.1:{}: {}", impl_->options.port, ec.message()));
  }
  // With a configured port of 0 the system picks one, so the real number is read back. The
  // authority is built from it before the first accept, so no request can arrive without it.
  const auto port = acceptor.local_endpoint().port();
  impl_->port = port;
  impl_->authority = LoopbackAuthority(port, impl_->options.page_origins);
  net::dispatch(impl_->strand, [impl = impl_] { impl->accept(); });
  QLOG_INFO("命令通道监听于 127.0.0.1:{}", port);
}

uint16_t Bridge::port() const {
  return impl_->port;
}
const std::string& Bridge::token() const {
  return impl_->options.token;
}

std::string Bridge::url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port.load(), impl_->options.token);
}

std::string Bridge::origin() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port.load());
}

void Bridge::stop() {
  bool was_started;
  {
    // A second caller returns at once, without waiting for the first to finish closing.
    utils::LockGuard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    was_started = impl_->started;
  }
  if (!was_started) return;
  auto done = std::make_shared<detail::Completion>();
  auto finished = done->promise.get_future();
  net::post(impl_->strand, [impl = impl_, done] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    if (impl->retry_timer) impl->retry_timer->cancel();
    std::vector<std::shared_ptr<detail::Session>> open;
    {
      // Strong references are collected under the lock and closed after it is released, so no
      // session's close runs with the mutex held.
      utils::LockGuard lock(impl->mutex);
      for (const auto& w : impl->sessions)
        if (auto s = w.lock()) open.push_back(std::move(s));
      impl->sessions.clear();
      impl->subscribers.clear();
    }
    for (const auto& s : open) s->close(done);
  });
  // The posted task and the closing sessions now hold the remaining references. When the last one
  // goes, the promise goes with it and the future becomes ready.
  done.reset();
  // Waiting on an io thread could block the very thread that has to run the closing work.
  if (!impl_->runtime.on_io_thread() && finished.wait_for(kStopWait) != std::future_status::ready)
    QLOG_WARN("命令通道未能及时关闭全部连接");
  QLOG_INFO("命令通道已关闭");
}

struct ShutdownSignals::Impl {
  explicit Impl(base::Runtime& runtime) : signals(runtime.io(), SIGINT, SIGTERM) {}
  net::signal_set signals;
};

ShutdownSignals::ShutdownSignals(base::Runtime& runtime) : impl_(std::make_unique<Impl>(runtime)) {}

ShutdownSignals::~ShutdownSignals() = default;

int ShutdownSignals::wait() {
  std::promise<int> arrived;
  auto number = arrived.get_future();
  // A failed wait yields 0, which is no signal's number. The handler runs on the runtime's
  // io_context, so get() returns only while that is being run.
  impl_->signals.async_wait(
      [&arrived](beast::error_code ec, int signal) { arrived.set_value(ec ? 0 : signal); });
  return number.get();
}

}  // namespace quorvanta::shell
