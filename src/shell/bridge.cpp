#include "shell/bridge.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "shell/headless_shell.hpp"
#include "shell/page.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::shell::bridge");

namespace quorvanta::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::string_view kCookieName = "quorvanta_token";
constexpr std::string_view kServerName = "Quorvanta";
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Argument texts above this size are parsed on the blocking pool, never on an io thread.
constexpr std::size_t kInlineParseLimit = 256 * 1024;
// Events waiting for a slow WebSocket client; past this the client is dropped.
constexpr std::size_t kEventQueueLimit = 16u << 20;
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::chrono::seconds kCloseTimeout{1};
constexpr std::chrono::seconds kStopWait{3};
constexpr std::chrono::seconds kDrainTime{2};

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void check_token(std::string_view token) {
  if (token.empty() || token.size() > 512)
    throw ShellError("QUORVANTA_BRIDGE_TOKEN 的长度必须在 1 到 512 之间");
  for (char c : token)
    if (!token_char(c)) throw ShellError("QUORVANTA_BRIDGE_TOKEN 只能包含字母、数字和 - _ . ~");
}

bool same_token(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

// The value of one cookie in a Cookie header, if present.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      auto value = part.substr(eq + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return value;
    }
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// "type/subtype" of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  std::string out(value);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

enum class Route { Page, Ipc, Events, MenuGet, MenuPost, NotFound };

struct Target {
  Route route = Route::NotFound;
  std::string rest;  // the command name or the menu item
  std::string window = "main";
  std::optional<std::string> token;  // ?token=
};

std::optional<Target> parse_target(std::string_view raw) {
  auto parsed = boost::urls::parse_origin_form(raw);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  Target t;
  std::string path = u.encoded_path().decode();
  auto params = u.params();
  if (auto it = params.find("token"); it != params.end()) t.token = (*it).value;
  if (auto it = params.find("window"); it != params.end()) t.window = (*it).value;
  if (path == "/" || path == "/index.html") {
    t.route = Route::Page;
  } else if (path.rfind("/ipc/", 0) == 0) {
    t.route = Route::Ipc;
    t.rest = path.substr(5);
  } else if (path == "/events") {
    t.route = Route::Events;
  } else if (path == "/menu") {
    t.route = Route::MenuGet;
  } else if (path.rfind("/menu/", 0) == 0) {
    t.route = Route::MenuPost;
    t.rest = path.substr(6);
  }
  return t;
}

void write_menu_items(json::Writer& w, const std::vector<MenuItem>& items) {
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.key("kind");
    switch (item.kind) {
      case MenuItem::Kind::Text:
        w.string("text");
        break;
      case MenuItem::Kind::Separator:
        w.string("separator");
        break;
      case MenuItem::Kind::Submenu:
        w.string("submenu");
        break;
      case MenuItem::Kind::Check:
        w.string("check");
        break;
    }
    if (item.kind != MenuItem::Kind::Separator) {
      if (item.kind != MenuItem::Kind::Submenu) {
        w.key("id");
        w.string(item.id);
      }
      w.key("text");
      w.string(item.text);
      w.key("enabled");
      w.boolean(item.enabled);
    }
    if (item.kind == MenuItem::Kind::Check) {
      w.key("checked");
      w.boolean(item.checked);
    }
    if (item.kind == MenuItem::Kind::Submenu) {
      w.key("items");
      write_menu_items(w, item.items);
    }
    w.end_object();
  }
  w.end_array();
}

std::string menu_json(const MenuBar& menu) {
  json::Writer w;
  w.begin_object();
  w.key("menus");
  write_menu_items(w, menu.menus);
  w.end_object();
  return std::move(w).str();
}

// Keeps an operation's completion alive; the last copy to go sets the promise.
struct Completion {
  std::promise<void> promise;
  ~Completion() { promise.set_value(); }
};
using CompletionRef = std::shared_ptr<Completion>;

class Session {
 public:
  virtual ~Session() = default;
  virtual void close(CompletionRef done) = 0;
};

class EventSession;

}  // namespace

// ---- shared state ----

struct detail::BridgeState : std::enable_shared_from_this<BridgeState> {
  BridgeState(app::Runtime& rt, app::Dispatcher& d, HeadlessShell& s, BridgeOptions o)
      : runtime(rt),
        dispatcher(d),
        shell(s),
        options(std::move(o)),
        ioc(rt.io()),
        strand(net::make_strand(ioc)),
        acceptor(strand) {}

  app::Runtime& runtime;
  app::Dispatcher& dispatcher;
  HeadlessShell& shell;
  BridgeOptions options;
  net::io_context& ioc;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};
  std::string host_ip, host_local, origin_ip, origin_local;
  std::optional<net::steady_timer> retry_timer;

  std::mutex mutex;  // guards what follows
  bool started = false;
  bool stopped = false;
  std::vector<std::weak_ptr<Session>> sessions;
  std::vector<std::weak_ptr<EventSession>> subscribers;

  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  // False once stopped: the session is then to be closed at once.
  bool track(const std::shared_ptr<Session>& session);
  bool subscribe(const std::shared_ptr<EventSession>& session);
  void on_event(std::string_view window, std::string_view event, std::string_view payload);

  // Nothing when the request may go on; else the refusal to send.
  std::optional<Response> screen(const Request& req, const Target& target) const;
  Response make_response(const Request& req, http::status status, std::string body,
                         std::string_view content_type = "application/json") const;
};

namespace {

// ---- WebSocket event stream ----

class EventSession : public Session, public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(std::shared_ptr<detail::BridgeState> impl, tcp::socket&& socket, std::string window)
      : impl_(std::move(impl)), ws_(std::move(socket)), window_(std::move(window)) {}

  const std::string& window() const { return window_; }

  void run(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(64 * 1024);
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
    if (closed_) return;
    read();
    pump();
  }

  // Incoming messages are read only to notice the client's close.
  void read() {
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
    if (!accepted_ || writing_ || closed_ || queue_.empty()) return;
    writing_ = true;
    ws_.text(true);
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

  void shut(CompletionRef done) {
    if (closed_) return;
    closed_ = true;
    // The message being written stays until its write completes.
    queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
    if (!accepted_) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    websocket::stream_base::timeout quick{};
    quick.handshake_timeout = kCloseTimeout;
    quick.idle_timeout = websocket::stream_base::none();
    quick.keep_alive_pings = false;
    ws_.set_option(quick);
    ws_.async_close(websocket::close_code::going_away,
                    [self = shared_from_this(), done](beast::error_code) {
                      beast::error_code ec;
                      beast::get_lowest_layer(self->ws_).socket().close(ec);
                    });
  }

  std::shared_ptr<detail::BridgeState> impl_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool accepted_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

// ---- HTTP connection ----

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<detail::BridgeState> impl, tcp::socket&& socket)
      : impl_(std::move(impl)), stream_(std::move(socket)) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  void close(CompletionRef done) override {
    net::post(stream_.get_executor(), [self = shared_from_this(), done] { self->shut(); });
  }

 private:
  void read_header() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(impl_->options.body_limit);
    stream_.expires_after(impl_->options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::body_limit)
        return refuse(http::status::payload_too_large, "请求内容过大");
      if (ec == http::error::header_limit)
        return refuse(http::status::request_header_fields_too_large, "请求头过大");
      if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
          ec != net::error::operation_aborted)
        QLOG_DEBUG("读取请求失败: {}", ec.message());
      return shut();
    }
    const Request& req = parser_->get();
    auto target = parse_target(req.target());
    if (!target) return refuse(http::status::bad_request, "无效的请求路径");
    target_ = std::move(*target);
    if (auto refusal = impl_->screen(req, target_)) {
      refusal->keep_alive(false);
      return send(std::move(*refusal));
    }
    if (parser_->is_done()) return on_request();
    if (iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     req.version());
      stream_.expires_after(kWriteTimeout);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                          if (ec) return self->shut();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(impl_->options.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec == http::error::body_limit)
                         return self->refuse(http::status::payload_too_large, "请求内容过大");
                       if (ec) return self->shut();
                       self->on_request();
                     });
  }

  void on_request() {
    stream_.expires_never();
    Request& req = parser_->get();
    switch (target_.route) {
      case Route::Page: {
        if (req.method() != http::verb::get) return method_not_allowed("GET");
        const Page& page = index_page();
        auto res =
            impl_->make_response(req, http::status::ok, page.html, "text/html; charset=utf-8");
        res.set(http::field::set_cookie, fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/",
                                                     kCookieName, impl_->options.token));
        const std::string host(req[http::field::host]);
        res.set("Content-Security-Policy",
                fmt::format("default-src 'none'; script-src {}; style-src 'unsafe-inline'; "
                            "connect-src 'self' ws://{}; img-src 'self'; base-uri 'none'; "
                            "form-action 'none'; frame-ancestors 'none'",
                            page.script_source, host));
        return send(std::move(res));
      }
      case Route::Ipc:
        if (req.method() != http::verb::post) return method_not_allowed("POST");
        return call_command();
      case Route::Events: {
        if (req.method() != http::verb::get) return method_not_allowed("GET");
        if (!websocket::is_upgrade(req))
          return send(impl_->make_response(req, http::status::upgrade_required,
                                           json_string("需要 WebSocket 升级")));
        auto events =
            std::make_shared<EventSession>(impl_, stream_.release_socket(), target_.window);
        closed_ = true;  // the connection now belongs to the event session
        events->run(parser_->release());
        return;
      }
      case Route::MenuGet:
        if (req.method() != http::verb::get) return method_not_allowed("GET");
        return send(
            impl_->make_response(req, http::status::ok, menu_json(impl_->shell.current_menu())));
      case Route::MenuPost:
        if (req.method() != http::verb::post) return method_not_allowed("POST");
        return click_menu();
      case Route::NotFound:
        return send(impl_->make_response(req, http::status::not_found, json_string("未找到")));
    }
  }

  void call_command() {
    Request& req = parser_->get();
    busy_version_ = req.version();
    busy_keep_alive_ = req.keep_alive();
    const bool bytes = media_type(req[http::field::content_type]) == "application/octet-stream";
    const bool inline_parse = bytes || req.body().size() <= kInlineParseLimit;
    auto work = [impl = impl_, self = shared_from_this(), name = std::move(target_.rest),
                 window = std::move(target_.window), body = std::move(req.body()),
                 bytes]() mutable {
      std::optional<boost::json::value> args;
      if (body.empty() && !bytes) {
        args = boost::json::object();
      } else if (!bytes) {
        try {
          args = json::parse_value(body);
        } catch (const json::JsonError&) {
          // Not an argument object: handed over as a bytes payload.
        }
      }
      std::string shown = name;
      app::Call call{
          std::move(name), std::move(args), std::move(window), [self](app::Reply reply) {
            // Inline when an immediate command answered on the connection's strand.
            net::dispatch(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
              self->answer(reply.ok ? http::status::ok : http::status::bad_request,
                           std::move(reply.json));
            });
          }};
      if (!impl->dispatcher.dispatch(std::move(call))) {
        net::dispatch(self->stream_.get_executor(), [self, shown = std::move(shown)] {
          self->answer(http::status::not_found,
                       json_string(fmt::format("Command {} not found", shown)));
        });
      }
    };
    if (inline_parse)
      work();
    else
      impl_->runtime.spawn_blocking(std::move(work));
  }

  void click_menu() {
    Request& req = parser_->get();
    busy_version_ = req.version();
    busy_keep_alive_ = req.keep_alive();
    impl_->runtime.spawn_blocking([impl = impl_, self = shared_from_this(), id = target_.rest] {
      bool delivered = false;
      std::string error;
      try {
        delivered = impl->shell.dispatch_menu_event(id);
      } catch (const std::exception& e) {
        error = e.what();
        QLOG_ERROR("菜单事件 {} 处理失败: {}", id, error);
      }
      net::post(self->stream_.get_executor(), [self, delivered, error, id] {
        if (!error.empty()) return self->answer(http::status::bad_request, json_string(error));
        if (!delivered)
          return self->answer(http::status::not_found,
                              json_string(fmt::format("Menu item {} not found", id)));
        self->answer(http::status::ok, "null");
      });
    });
  }

  // The answer to a request whose body is gone: version and keep-alive were kept aside.
  void answer(http::status status, std::string body) {
    if (closed_) return;
    Response res{status, busy_version_};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(busy_keep_alive_);
    res.body() = std::move(body);
    res.prepare_payload();
    send(std::move(res));
  }

  void method_not_allowed(std::string_view allow) {
    auto res = impl_->make_response(parser_->get(), http::status::method_not_allowed,
                                    json_string("不支持的请求方法"));
    res.set(http::field::allow, allow);
    send(std::move(res));
  }

  // A refusal before the request was read whole: the connection closes after it.
  void refuse(http::status status, std::string_view text) {
    Response res{status, 11};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = json_string(text);
    res.prepare_payload();
    send(std::move(res));
  }

  void send(Response&& res) {
    if (closed_) return;
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
                        if (ec) return self->shut();
                        if (msg->need_eof()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          self->stream_.expires_after(kDrainTime);
                          self->drain();
                          return;
                        }
                        self->read_header();
                      });
  }

  // After the last answer: what the client still sends is read and dropped for a moment, so
  // that closing does not reset the connection before the client has read the answer.
  void drain() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->shut();
                              self->drain();
                            });
  }

  void shut() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  std::shared_ptr<detail::BridgeState> impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> scratch_;
  Target target_;
  unsigned busy_version_ = 11;
  bool busy_keep_alive_ = true;
  bool closed_ = false;
};

}  // namespace

// ---- Impl ----

Response detail::BridgeState::make_response(const Request& req, http::status status,
                                            std::string body, std::string_view content_type) const {
  Response res{status, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::optional<Response> detail::BridgeState::screen(const Request& req,
                                                    const Target& target) const {
  auto host = req[http::field::host];
  if (host != host_ip && host != host_local)
    return make_response(req, http::status::forbidden, json_string("拒绝的主机"));
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    if (origin->value() != origin_ip && origin->value() != origin_local)
      return make_response(req, http::status::forbidden, json_string("拒绝的来源"));
  }
  const std::string& token = options.token;
  bool ok = false;
  auto auth = req[http::field::authorization];
  if (auth.size() > 7 && iequals(auth.substr(0, 7), "Bearer "))
    ok = same_token(auth.substr(7), token);
  if (!ok) {
    if (auto c = cookie_value(req[http::field::cookie], kCookieName)) ok = same_token(*c, token);
  }
  if (!ok && target.token && (target.route == Route::Events || target.route == Route::Page))
    ok = same_token(*target.token, token);
  if (!ok) {
    auto res = make_response(req, http::status::unauthorized, json_string("缺少或错误的访问令牌"));
    res.set(http::field::www_authenticate, "Bearer");
    return res;
  }
  return std::nullopt;
}

bool detail::BridgeState::track(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex);
  if (stopped) return false;
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  sessions.push_back(session);
  return true;
}

bool detail::BridgeState::subscribe(const std::shared_ptr<EventSession>& session) {
  std::lock_guard lock(mutex);
  if (stopped) return false;
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
  sessions.push_back(session);
  subscribers.push_back(session);
  return true;
}

void detail::BridgeState::on_event(std::string_view window, std::string_view event,
                                   std::string_view payload) {
  std::vector<std::shared_ptr<EventSession>> targets;
  {
    std::lock_guard lock(mutex);
    for (const auto& w : subscribers)
      if (auto s = w.lock(); s && (window.empty() || s->window() == window)) targets.push_back(s);
  }
  if (targets.empty()) return;
  auto message = std::make_shared<std::string>();
  message->reserve(event.size() + payload.size() + 24);
  message->append("{\"event\":");
  json::append_escaped(*message, event);
  message->append(",\"payload\":");
  message->append(payload.empty() ? std::string_view("null") : payload);
  message->push_back('}');
  std::shared_ptr<const std::string> shared = std::move(message);
  for (const auto& s : targets) s->deliver(shared);
}

void detail::BridgeState::accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        beast::bind_front_handler(&BridgeState::on_accept, shared_from_this()));
}

void detail::BridgeState::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    QLOG_WARN("接受连接失败: {}", ec.message());
    retry_timer.emplace(strand, std::chrono::milliseconds(100));
    retry_timer->async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e && self->acceptor.is_open()) self->accept();
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<HttpSession>(shared_from_this(), std::move(socket));
  if (!track(session)) return;
  session->run();
  accept();
}

// ---- Bridge ----

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ShellError("无法生成随机访问令牌");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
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
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
      throw ShellError(fmt::format("无效的 QUORVANTA_BRIDGE_PORT: {}", text));
    options.port = static_cast<std::uint16_t>(value);
  }
  return options;
}

Bridge::Bridge(app::Runtime& runtime, app::Dispatcher& dispatcher, HeadlessShell& shell,
               BridgeOptions options) {
  if (options.token.empty())
    options.token = random_token();
  else
    check_token(options.token);
  impl_ = std::make_shared<detail::BridgeState>(runtime, dispatcher, shell, std::move(options));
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
    std::lock_guard lock(impl_->mutex);
    if (impl_->started || impl_->stopped) throw ShellError("命令通道已经启动过");
    impl_->started = true;
  }
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), impl_->options.port);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw ShellError(fmt::format("无法监听 127.0.0.1:{}: {}", impl_->options.port, ec.message()));
  }
  const auto port = acceptor.local_endpoint().port();
  impl_->port = port;
  impl_->host_ip = fmt::format("127.0.0.1:{}", port);
  impl_->host_local = fmt::format("localhost:{}", port);
  impl_->origin_ip = "http://" + impl_->host_ip;
  impl_->origin_local = "http://" + impl_->host_local;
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

void Bridge::stop() {
  bool was_started;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    was_started = impl_->started;
  }
  if (!was_started) return;
  auto done = std::make_shared<Completion>();
  auto finished = done->promise.get_future();
  net::post(impl_->strand, [impl = impl_, done] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    if (impl->retry_timer) impl->retry_timer->cancel();
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(impl->mutex);
      for (const auto& w : impl->sessions)
        if (auto s = w.lock()) open.push_back(std::move(s));
      impl->sessions.clear();
      impl->subscribers.clear();
    }
    for (const auto& s : open) s->close(done);
  });
  done.reset();
  if (!impl_->ioc.get_executor().running_in_this_thread() &&
      finished.wait_for(kStopWait) != std::future_status::ready)
    QLOG_WARN("命令通道未能及时关闭全部连接");
  QLOG_INFO("命令通道已关闭");
}

int wait_for_shutdown_signal(app::Runtime& runtime) {
  net::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  std::promise<int> arrived;
  auto number = arrived.get_future();
  signals.async_wait(
      [&arrived](beast::error_code ec, int signal) { arrived.set_value(ec ? 0 : signal); });
  return number.get();
}

}  // namespace quorvanta::shell
