/*
 * Streams shell events to WebSocket clients, each bound to one window label. on_event picks the
 * matching subscribers under the mutex, builds one JSON message and hands the same buffer to each
 * of them. A session queues it on its stream's executor and writes one message at a time, each
 * finished write starting the next. It subscribes before the handshake, so early events wait in
 * the queue until the client is accepted. Once closed_ is set, nothing more is queued or written.
 */
#include <cstddef>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/bridge_state.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::shell::bridge_events");

namespace quorvanta::shell::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Events waiting for a slow WebSocket client; past this the client is dropped.
constexpr std::size_t kEventQueueLimit = 16u << 20;
// Applies to the closing handshake, and must stay below the time stop() waits for all sessions.
constexpr std::chrono::seconds kCloseTimeout{1};
}  // namespace

// The WebSocket stream of one window's events.
class EventSession : public Session, public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(std::shared_ptr<BridgeState> impl, tcp::socket&& socket, std::string window)
      : impl_(std::move(impl)), ws_(std::move(socket)), window_(std::move(window)) {}

  const std::string& window() const { return window_; }

  void run(Request req) {
    // The WebSocket layer keeps its own timers, and a deadline left on the TCP stream would
    // interfere with them.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    // A client message above 65536 bytes fails the pending read, which ends the session.
    ws_.read_message_max(64 * 1024);
    // Refused once the bridge has stopped. Subscribing ahead of the handshake means an event
    // raised during it is queued and not lost.
    if (!impl_->subscribe(shared_from_this())) {
      closed_ = true;
      beast::get_lowest_layer(ws_).close();
      return;
    }
    ws_.async_accept(req, beast::bind_front_handler(&EventSession::on_accept, shared_from_this()));
  }

  // Any thread.
  void deliver(std::shared_ptr<const std::string> message) {
    net::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)] {
      if (self->closed_) return;
      // The total includes the message being written, since its size is subtracted only when the
      // write completes. With 16,000,000 bytes waiting, another 1,000,000 passes the limit of
      // 16,777,216 and disconnects the client; a single message above the limit does so even on an
      // empty queue.
      self->queued_bytes_ += message->size();
      self->queue_.push_back(message);
      if (self->queued_bytes_ > kEventQueueLimit) {
        QLOG_WARN("事件客户端 (窗口 {}) 读取过慢，已断开", self->window_);
        self->shut(nullptr);
        return;
      }
      self->pump();
    });
  }

  void close(CompletionRef done) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), done] { self->shut(done); });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) {
      QLOG_DEBUG("事件连接握手失败: {}", ec.message());
      closed_ = true;
      return;
    }
    accepted_ = true;
    // shut() may have closed the socket while a successful handshake was already waiting to be
    // reported.
    if (closed_) return;
    read();
    pump();
  }

  // Incoming messages are read only to notice the client's close.
  void read() {
    // The pending read also keeps the session alive between events, because the bridge holds only
    // weak references to it.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        return;
      }
      self->buffer_.clear();
      self->read();
    });
  }

  void pump() {
    // Called after the handshake, after each queued message and after each write; these tests make
    // the extra calls harmless and keep a second write from overlapping the first.
    if (!accepted_ || writing_ || closed_ || queue_.empty()) return;
    writing_ = true;
    ws_.text(true);
    // The buffer points into the front message without copying it, so that entry must stay in the
    // queue until the handler runs.
    ws_.async_write(net::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec || self->closed_) {
                        self->closed_ = true;
                        return;
                      }
                      self->queued_bytes_ -= self->queue_.front()->size();
                      self->queue_.pop_front();
                      self->pump();
                    });
  }

  // Ends the session once; later calls return and simply release their completion. A null
  // completion is allowed, as when a slow client is dropped.
  void shut(CompletionRef done) {
    if (closed_) return;
    closed_ = true;
    // The message being written stays until its write completes.
    queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
    // Before the handshake there is no WebSocket connection to close politely, so the socket is
    // closed directly.
    if (!accepted_) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    websocket::stream_base::timeout quick{};
    quick.handshake_timeout = kCloseTimeout;
    // Without an idle limit or pings, only the short handshake timeout governs the close.
    quick.idle_timeout = websocket::stream_base::none();
    quick.keep_alive_pings = false;
    ws_.set_option(quick);
    // Holding done in the handler keeps stop() waiting until this close has ended, whether by the
    // client's answer or by the timeout.
    ws_.async_close(websocket::close_code::going_away,
                    [self = shared_from_this(), done](beast::error_code) {
                      beast::error_code ec;
                      beast::get_lowest_layer(self->ws_).socket().close(ec);
                    });
  }

  std::shared_ptr<BridgeState> impl_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool accepted_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

// Adds the session to both lists under one lock: sessions lets stop() close it, subscribers lets
// on_event find it.
bool BridgeState::subscribe(const std::shared_ptr<EventSession>& session) {
  utils::LockGuard lock(mutex);
  if (stopped) return false;
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
  sessions.push_back(session);
  subscribers.push_back(session);
  return true;
}

void BridgeState::on_event(std::string_view window, std::string_view event,
                           std::string_view payload) {
  std::vector<std::shared_ptr<EventSession>> targets;
  {
    utils::LockGuard lock(mutex);
    // An empty window name addresses every subscriber. Delivery happens after the lock is
    // released, through the strong references gathered here.
    for (const auto& w : subscribers)
      if (auto s = w.lock(); s && (window.empty() || s->window() == window)) targets.push_back(s);
  }
  if (targets.empty()) return;
  auto message = std::make_shared<std::string>();
  message->reserve(event.size() + payload.size() + 24);
  message->append("{\"event\":");
  json::append_escaped(*message, event);
  message->append(",\"payload\":");
  // The payload is inserted unescaped, so it must already be JSON text; an empty one becomes null
  // to keep the message valid.
  message->append(payload.empty() ? std::string_view("null") : payload);
  message->push_back('}');
  std::shared_ptr<const std::string> shared = std::move(message);
  for (const auto& s : targets) s->deliver(shared);
}

void start_event_session(std::shared_ptr<BridgeState> state, tcp::socket&& socket,
                         std::string window, Request request) {
  // No owner is kept here: the session lives on through the shared pointers in its pending
  // handlers.
  std::make_shared<EventSession>(std::move(state), std::move(socket), std::move(window))
      ->run(std::move(request));
}

}  // namespace quorvanta::shell::detail
