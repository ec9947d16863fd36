#include <array>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"
#include "manifest/app_description.hpp"
#include "shell/bridge_state.hpp"
#include "shell/interface_files.hpp"
#include "shell/shell.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/memory.hpp"
#include "utils/paths.hpp"

QLOG_TARGET("Quorvanta::shell::bridge_http");

namespace quorvanta::shell::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using utils::CancelSource;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// Argument texts above this size are handed over unparsed, to be read where the command runs.
constexpr std::size_t kInlineParseLimit = 256 * 1024;
// A body of known length from this size on is read straight into its string.
constexpr std::uint64_t kDirectBodyFrom = 1 << 20;
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::chrono::seconds kDrainTime{2};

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

// One HTTP connection: reads requests, screens them and answers.
class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<BridgeState> impl, tcp::socket&& socket)
      : impl_(std::move(impl)), stream_(std::move(socket)) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  void close(CompletionRef done) override {
    net::post(stream_.get_executor(), [self = shared_from_this(), done] {
      self->shut();
      // The handlers that closing aborted are queued before this: the connection counts as
      // closed once they have run, so none is left for the runtime to destroy at its end.
      net::post(self->stream_.get_executor(), [done] {});
    });
  }

 private:
  void read_header() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's limit is set once the route is known: an object transfer has none.
    parser_->body_limit(boost::none);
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
    if (req.method() == http::verb::options) return send(impl_->preflight(req));
    if (auto refusal = impl_->screen(req, target_)) {
      refusal->keep_alive(false);
      return send(std::move(*refusal));
    }
    if (target_.route == Route::Transfer) {
      closed_ = true;  // the connection now belongs to the transfer (bridge_transfer.cpp)
      stream_.expires_never();
      return start_transfer_session(impl_, stream_.release_socket(), std::move(target_),
                                    std::move(*parser_), std::move(buffer_));
    }
    const auto length = parser_->content_length();
    if (length && *length > impl_->options.body_limit)
      return refuse(http::status::payload_too_large, "请求内容过大");
    parser_->body_limit(impl_->options.body_limit);
    if (read_buffered_body()) return;
    if (beast::iequals(req[http::field::expect], "100-continue")) {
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

  // A small request mostly arrives whole with its header: its body is taken from the bytes
  // already read, without another round through the io queue. True when the request was
  // answered or refused; false when more of its body is still to come.
  bool read_buffered_body() {
    beast::error_code ec;
    while (!parser_->is_done() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec == http::error::body_limit) {
      refuse(http::status::payload_too_large, "请求内容过大");
      return true;
    }
    if (ec) {
      shut();
      return true;
    }
    if (!parser_->is_done()) return false;
    on_request();
    return true;
  }

  void read_body() {
    stream_.expires_after(impl_->options.body_timeout);
    if (read_large_body()) return;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec == http::error::body_limit)
                         return self->refuse(http::status::payload_too_large, "请求内容过大");
                       if (ec) return self->shut();
                       self->on_request();
                     });
  }

  // Beast reads a body 64 KiB at a time, the stream's timer set again for each piece; a large
  // body of known length (within the limit, which the header was checked against) is read
  // straight into its string in reads as large as the socket holds, under the same time limit.
  // The bytes that came with the header are already in it (read_buffered_body).
  bool read_large_body() {
    const auto length = parser_->content_length_remaining();
    if (!length || *length < kDirectBodyFrom || buffer_.size() > 0) return false;
    std::string& body = parser_->get().body();
    const std::size_t have = body.size();
    body.resize(have + static_cast<std::size_t>(*length));
    net::async_read(
        stream_, net::buffer(body.data() + have, static_cast<std::size_t>(*length)),
        [](const beast::error_code& ec, std::size_t) -> std::size_t {
          return ec ? 0 : std::size_t{4} << 20;
        },
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (self->closed_) return;
          if (ec) return self->shut();
          self->on_request();
        });
    return true;
  }

  void on_request() {
    stream_.expires_never();
    Request& req = parser_->get();
    switch (target_.route) {
      case Route::Page:
      case Route::File:
        if (req.method() != http::verb::get && req.method() != http::verb::head)
          return method_not_allowed("GET, HEAD");
        return serve_file();
      case Route::Channel: {
        if (req.method() != http::verb::get && req.method() != http::verb::head)
          return method_not_allowed("GET, HEAD");
        auto res = impl_->make_response(req, http::status::ok, same_origin_channel_script(),
                                        "text/javascript; charset=utf-8");
        res.set("Content-Security-Policy", page_policy(req));
        if (req.method() == http::verb::head) res.body().clear();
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
        closed_ = true;  // the connection now belongs to the event session
        start_event_session(impl_, stream_.release_socket(), std::move(target_.window),
                            parser_->release());
        return;
      }
      case Route::MenuGet:
        if (req.method() != http::verb::get) return method_not_allowed("GET");
        return send(
            impl_->make_response(req, http::status::ok, menu_json(impl_->shell.current_menu())));
      case Route::MenuPost:
        if (req.method() != http::verb::post) return method_not_allowed("POST");
        return click_menu();
      case Route::Transfer:  // taken over at the header
      case Route::NotFound:
        return send(impl_->make_response(req, http::status::not_found, json_string("未找到")));
    }
  }

  // The interface's policy for what the browser loads: connections to this channel only.
  static std::string page_policy(const Request& req) {
    return manifest::content_security_policy(fmt::format("http://{}", req[http::field::host]));
  }

  // A file of the interface: stored compressed, sent as it is stored to a browser that takes
  // Brotli; the start page also sets the token cookie the rest of the page's requests carry.
  void serve_file() {
    Request& req = parser_->get();
    const bool page = target_.route == Route::Page;
    if (!page && target_.rest.starts_with(kCustomFontsPath)) return serve_font();
    std::optional<InterfaceFile> file;
    if (impl_->options.interface)
      file = find_interface_file(*impl_->options.interface, page ? "/" : target_.rest);
    if (!file)
      return send(impl_->make_response(req, http::status::not_found, json_string("未找到")));
    const manifest::EmbeddedAsset& asset = *file->asset;
    const bool head = req.method() == http::verb::head;
    if (!page && !asset.etag.empty() && req[http::field::if_none_match] == asset.etag) {
      auto res = impl_->make_response(req, http::status::not_modified, {});
      res.erase(http::field::content_type);
      res.set(http::field::etag, asset.etag);
      res.set(http::field::cache_control, file->cache_control);
      return send(std::move(res));
    }
    const bool brotli = accepts_brotli(req[http::field::accept_encoding]);
    std::string body;
    if (brotli) {
      body.assign(asset.compressed);
    } else {
      try {
        body = std::move(*manifest::read_asset(*impl_->options.interface, file->path));
      } catch (const std::exception& e) {
        QLOG_ERROR("无法提供界面文件 {}: {}", file->path, e.what());
        return send(
            impl_->make_response(req, http::status::internal_server_error, json_string(e.what())));
      }
    }
    auto res = impl_->make_response(req, http::status::ok, std::move(body), asset.mime);
    res.set(http::field::cache_control, file->cache_control);
    const bool by_origin = res.find(http::field::vary) != res.end();
    res.set(http::field::vary, by_origin ? "Accept-Encoding, Origin" : "Accept-Encoding");
    if (brotli) res.set(http::field::content_encoding, "br");
    if (!asset.etag.empty()) res.set(http::field::etag, asset.etag);
    if (page) {
      res.set(http::field::set_cookie, fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/",
                                                   kTokenCookie, impl_->options.token));
      res.set("Content-Security-Policy", page_policy(req));
      res.set("X-Frame-Options", "DENY");
    }
    if (head) {
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    return send(std::move(res));
  }

  // A font the person imported, read from the fonts folder at each request.
  void serve_font() {
    Request& req = parser_->get();
    std::optional<FontFile> font;
    if (auto data = paths::data_dir())
      font = read_custom_font(*data / "custom_fonts", target_.rest);
    if (!font)
      return send(impl_->make_response(req, http::status::not_found, json_string("未找到")));
    auto res = impl_->make_response(req, http::status::ok, std::move(font->body), font->mime);
    res.set(http::field::cache_control, "no-cache");
    if (req.method() == http::verb::head) {
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    return send(std::move(res));
  }

  void keep_request_facts(const Request& req) {
    busy_version_ = req.version();
    busy_keep_alive_ = req.keep_alive();
    busy_origin_ = std::string(req[http::field::origin]);
  }

  void call_command() {
    Request& req = parser_->get();
    keep_request_facts(req);
    const bool bytes = media_type(req[http::field::content_type]) == "application/octet-stream";
    running_ = CancelSource();
    answered_ = false;
    auto work = [impl = impl_, self = shared_from_this(), name = std::move(target_.rest),
                 window = std::move(target_.window), body = std::move(req.body()), bytes,
                 origin = busy_origin_, cancel = running_.get_token()]() mutable {
      std::optional<boost::json::value> args;
      std::string text;
      const std::size_t size = body.size();
      if (body.empty() && !bytes) {
        args = boost::json::object();
      } else if (!bytes && size > kInlineParseLimit) {
        // A large argument text is parsed where the command runs, never on an io thread, or
        // read by the command itself.
        text = std::move(body);
      } else if (!bytes) {
        try {
          args = json::parse_value(body);
        } catch (const json::JsonError&) {
          // Not an argument object: handed over as a bytes payload.
        }
        // The arguments are parsed: the text goes before the command runs.
        std::string().swap(body);
      }
      std::string shown = name;
      Call call{std::move(name), std::move(args), std::move(window), [self](Reply reply) {
                  // Inline when a lane command answered on the connection's strand.
                  net::dispatch(
                      self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
                        self->answer(reply.ok ? http::status::ok : http::status::bad_request,
                                     std::move(reply.json));
                      });
                }};
      call.origin = std::move(origin);
      call.size = size;
      call.text = std::move(text);
      call.cancel = cancel;
      if (!impl->dispatch(std::move(call))) {
        net::dispatch(self->stream_.get_executor(), [self, shown = std::move(shown)] {
          self->answer(http::status::not_found,
                       json_string(fmt::format("Command {} not found", shown)));
        });
      }
    };
    work();
    // A lane command has answered by now; any other call runs while the socket is watched.
    if (!answered_) watch_caller();
  }

  // While a call runs, nothing more is expected from the client: the end of its stream or a
  // reset means the request went away, and the call is cancelled. Bytes that do come (a
  // pipelined request) are kept for after the answer.
  void watch_caller() {
    if (closed_ || answered_ || buffer_.size() >= kHeaderLimit) return;
    watching_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->watching_ = false;
          if (self->closed_) return;
          self->buffer_.commit(n);
          if (ec == net::error::operation_aborted && self->answered_) return self->send_answer();
          if (ec) {
            QLOG_DEBUG("调用方已断开，停止正在运行的命令");
            return self->shut();
          }
          if (self->answered_) return self->send_answer();
          self->watch_caller();
        });
  }

  void click_menu() {
    Request& req = parser_->get();
    keep_request_facts(req);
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
    answered_ = true;
    Response res{status, busy_version_};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(busy_keep_alive_);
    impl_->allow_page_origin(res.base(), busy_origin_);
    res.body() = std::move(body);
    res.prepare_payload();
    if (!watching_) return send(std::move(res));
    // The watch on the caller ends first: the answer goes out once its read has let go of the
    // socket, before the next request is read.
    pending_ = std::move(res);
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void send_answer() {
    if (!pending_) return;
    Response res = std::move(*pending_);
    pending_.reset();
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
                        self->keep_body_buffer(*msg);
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

  // A large answer's buffer is kept for the next large answer (utils::take_text_buffer), and
  // let go once no answer has taken it for a while.
  void keep_body_buffer(Response& res) {
    if (res.body().capacity() < utils::kKeepTextFrom) return;
    utils::give_back_text_buffer(std::move(res.body()));
    impl_->runtime.spawn_after(utils::kKeepTextFor + std::chrono::seconds(1),
                               [] { utils::drop_kept_text_buffers(); });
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
    // A call still running for this connection has no one left to answer.
    if (!answered_) running_.request_stop();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  std::shared_ptr<BridgeState> impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> scratch_;
  Target target_;
  unsigned busy_version_ = 11;
  std::string busy_origin_;
  bool busy_keep_alive_ = true;
  bool closed_ = false;
  // The call under way: cancelled when its caller goes away.
  CancelSource running_{std::nostopstate};
  bool answered_ = true;
  bool watching_ = false;
  std::optional<Response> pending_;  // an answer waiting for the watch to end
};

}  // namespace

Response BridgeState::make_response(const Request& req, http::status status, std::string body,
                                    std::string_view content_type) const {
  Response res{status, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(req.keep_alive());
  allow_page_origin(res.base(), req[http::field::origin]);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

void BridgeState::allow_page_origin(http::fields& headers, std::string_view origin) const {
  if (origin.empty() || !authority.page_origin(origin)) return;
  headers.set(http::field::access_control_allow_origin, origin);
  headers.set(http::field::vary, "Origin");
}

Response BridgeState::preflight(const Request& req) const {
  const auto origin = req[http::field::origin];
  if (req.count(http::field::host) > 1 || !authority.host_allowed(req[http::field::host]) ||
      !authority.page_origin(origin))
    return make_response(req, http::status::forbidden, json_string("拒绝的来源"));
  auto res = make_response(req, http::status::no_content, {});
  res.erase(http::field::content_type);
  res.set(http::field::access_control_allow_methods, "GET, POST");
  res.set(http::field::access_control_allow_headers, "authorization, content-type");
  res.set(http::field::access_control_max_age, "600");
  res.prepare_payload();
  return res;
}

std::optional<Response> BridgeState::screen(const Request& req, const Target& target) const {
  // A second Host header would let a screened first one vouch for another.
  if (req.count(http::field::host) > 1)
    return make_response(req, http::status::forbidden, json_string("拒绝的主机"));
  Credentials credentials{req[http::field::host], std::nullopt, req[http::field::authorization],
                          req[http::field::cookie]};
  if (auto origin = req.find(http::field::origin); origin != req.end())
    credentials.origin = origin->value();
  switch (admit(credentials, target, authority, options.token)) {
    case Admission::Allowed:
      break;
    case Admission::ForeignHost:
      return make_response(req, http::status::forbidden, json_string("拒绝的主机"));
    case Admission::ForeignOrigin:
      return make_response(req, http::status::forbidden, json_string("拒绝的来源"));
    case Admission::NoToken: {
      auto res =
          make_response(req, http::status::unauthorized, json_string("缺少或错误的访问令牌"));
      res.set(http::field::www_authenticate, "Bearer");
      return res;
    }
  }
  return std::nullopt;
}

bool start_http_session(std::shared_ptr<BridgeState> state, tcp::socket&& socket) {
  auto session = std::make_shared<HttpSession>(state, std::move(socket));
  if (!state->track(session)) return false;
  session->run();
  return true;
}

}  // namespace quorvanta::shell::detail
