#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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
#include "utils/mutex.hpp"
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
// A body of known length from this size on is read straight into a buffer of its size, a slice
// of at most kBodySlice at a time.
constexpr std::uint64_t kDirectBodyFrom = 1 << 20;
constexpr std::size_t kBodySlice = 512 * 1024;
// A pool thread writes an answer up to this size itself; a larger one goes through the lane.
constexpr std::size_t kPoolAnswerLimit = 256 * 1024;
constexpr std::chrono::seconds kWriteTimeout{60};
// A streamed answer's writer waits while this much of it is still unsent.
constexpr std::size_t kStreamQueueLimit = std::size_t{4} << 20;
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

// What a connection's lane and the pool thread running its call share: whether the socket is
// open, and whether the answer was written by that thread itself (a small answer, on a
// kept-alive connection: one wake-up per call, that of the pool thread) or is the lane's to
// write. Held only over a non-blocking send and a few fields.
struct AnswerSlot {
  enum class State : std::uint8_t {
    Idle,     // no call runs on the pool, or its answer is the lane's to write
    Running,  // a call runs on the pool; its thread may write the answer
    Written,  // that thread wrote the whole answer: the lane goes on to the next request
    Partial,  // it wrote the start of the answer: `rest` is the lane's to send
  };
  utils::Mutex mutex;
  State state QV_GUARDED_BY(mutex) = State::Idle;
  bool open QV_GUARDED_BY(mutex) = true;
  // The lane holds bytes of a next request (or cannot watch): it must be told of the answer.
  bool lane_waits QV_GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point written_at QV_GUARDED_BY(mutex);
  std::string rest QV_GUARDED_BY(mutex);
};

// The body of an answer a pool command writes while it runs (shell::AnswerStream), between its
// thread and the connection's lane: the thread queues chunks and waits while too many bytes
// are unsent; the lane writes what is queued, one write at a time, and ends the body with the
// handler's reply.
struct StreamQueue {
  utils::Mutex mutex;
  std::condition_variable room;              // bytes went out, or the connection closed
  bool opened QV_GUARDED_BY(mutex) = false;  // the command started a streamed answer
  bool open QV_GUARDED_BY(mutex) = true;     // the connection still takes bytes
  bool kicked QV_GUARDED_BY(mutex) = false;  // the lane was told of queued bytes
  bool ending QV_GUARDED_BY(mutex) = false;  // the last chunk is queued
  std::size_t unsent QV_GUARDED_BY(mutex) = 0;
  std::vector<std::string> pieces QV_GUARDED_BY(mutex);
};

// The facts of a request its answer needs, kept for a pool thread that writes it.
struct AnswerFacts {
  unsigned version = 11;
  bool keep_alive = true;
  std::string origin;
};

// One HTTP connection: reads requests, screens them and answers.
class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<BridgeState> impl, tcp::socket&& socket)
      : impl_(std::move(impl)),
        stream_(std::move(socket)),
        fd_(stream_.socket().native_handle()),
        idle_timer_(stream_.get_executor()) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->lane_ = std::this_thread::get_id();
      self->read_header();
    });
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
  using State = AnswerSlot::State;

  void read_header() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's limit is set once the route is known: an object transfer has none.
    parser_->body_limit(boost::none);
    body_.clear();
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
      give_up_socket();  // the connection now belongs to the transfer (bridge_transfer.cpp)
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

  // Beast reads a body 64 KiB at a time into a string it grows, the stream's timer set again
  // for each piece; a large body of known length (within the limit, which the header was
  // checked against) is read straight into a buffer of its size, which is not cleared first,
  // under the same time limit. It comes in slices of at most kBodySlice, so that between two
  // the lane answers its other connections. The bytes that came with the header are already
  // in the parser's body (read_buffered_body).
  bool read_large_body() {
    const auto length = parser_->content_length_remaining();
    if (!length || *length < kDirectBodyFrom || buffer_.size() > 0) return false;
    std::string& start = parser_->get().body();
    const std::size_t have = start.size();
    body_ = utils::ByteBuffer::uninitialised(have + static_cast<std::size_t>(*length));
    if (have > 0) std::memcpy(body_.data(), start.data(), have);
    std::string().swap(start);
    body_read_ = have;
    read_body_slice();
    return true;
  }

  void read_body_slice() {
    const std::size_t want = std::min(kBodySlice, body_.size() - body_read_);
    stream_.async_read_some(net::buffer(body_.data() + body_read_, want),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->shut();
                              self->body_read_ += n;
                              if (self->body_read_ < self->body_.size())
                                return self->read_body_slice();
                              self->on_request();
                            });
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
        give_up_socket();  // the connection now belongs to the event session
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
    half_closed_ = false;
  }

  void call_command() {
    Request& req = parser_->get();
    keep_request_facts(req);
    const bool bytes = media_type(req[http::field::content_type]) == "application/octet-stream";
    running_ = CancelSource();
    answered_ = false;
    utils::ByteBuffer body =
        body_.empty() ? utils::ByteBuffer(std::move(req.body())) : std::move(body_);
    body_.clear();
    std::optional<boost::json::value> args;
    utils::ByteBuffer text;
    const std::size_t size = body.size();
    if (body.empty() && !bytes) {
      args = boost::json::object();
    } else if (!bytes && size > kInlineParseLimit) {
      // A large argument text is parsed where the command runs, never on an io thread, or
      // read by the command itself.
      text = std::move(body);
    } else if (!bytes) {
      try {
        args = json::parse_arguments(body);
      } catch (const json::RepeatedKey&) {
        // Refused where the command runs, which names the command and the key.
        text = std::move(body);
      } catch (const json::JsonError&) {
        // Not an argument object: handed over as a bytes payload.
      }
    }
    // The arguments are parsed: the text goes before the command runs.
    body.clear();
    std::string shown = target_.rest;
    AnswerFacts facts{busy_version_, busy_keep_alive_, busy_origin_};
    stream_queue_ = std::make_shared<StreamQueue>();
    Call call{
        std::move(target_.rest), std::move(args), std::move(target_.window),
        [self = shared_from_this(), facts, queue = stream_queue_](Reply reply) {
          bool streamed = false;
          {
            utils::LockGuard lock(queue->mutex);
            streamed = queue->opened;
          }
          // A streamed answer ends after what its command queued.
          if (streamed) {
            net::dispatch(self->stream_.get_executor(),
                          [self, queue, reply = std::move(reply)]() mutable {
                            self->end_stream(*queue, std::move(reply));
                          });
            return;
          }
          // A small answer from a pool thread goes out from there; a lane command
          // answers on the lane, inline.
          if (std::this_thread::get_id() != self->lane_ && self->write_from_pool(facts, reply))
            return;
          net::dispatch(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
            self->answer(reply.ok ? http::status::ok : http::status::bad_request,
                         std::move(reply.json));
          });
        }};
    call.origin = busy_origin_;
    call.size = size;
    call.text = std::move(text);
    call.cancel = running_.get_token();
    if (busy_version_ >= 11)
      call.stream = [self = shared_from_this(),
                     facts = AnswerFacts{busy_version_, busy_keep_alive_, busy_origin_},
                     queue = stream_queue_](std::string_view type) {
        return self->open_stream(facts, queue, type);
      };
    {
      utils::LockGuard lock(slot_.mutex);
      slot_.state = State::Running;
      slot_.lane_waits = false;
    }
    if (!impl_->dispatch(std::move(call)))
      return answer(http::status::not_found,
                    json_string(fmt::format("Command {} not found", shown)));
    // A lane command has answered by now; any other call runs while the socket is watched.
    if (!answered_) watch_caller();
  }

  // ---- an answer written while its command runs ---------------------------------------------

  class ChunkWriter final : public AnswerStream {
   public:
    ChunkWriter(std::shared_ptr<HttpSession> session, std::shared_ptr<StreamQueue> queue)
        : session_(std::move(session)), queue_(std::move(queue)) {}

    void write(std::string bytes) override {
      if (bytes.empty()) return;
      StreamQueue& q = *queue_;
      std::string size = fmt::format("{:x}\r\n", bytes.size());
      bool kick = false;
      {
        utils::UniqueLock lock(q.mutex);
        q.room.wait(lock.native(), [&q]() QV_REQUIRES(q.mutex) {
          return !q.open || q.unsent < kStreamQueueLimit;
        });
        if (!q.open) throw utils::Cancelled();
        q.unsent += size.size() + bytes.size() + 2;
        q.pieces.push_back(std::move(size));
        q.pieces.push_back(std::move(bytes));
        q.pieces.emplace_back("\r\n");
        kick = !q.kicked;
        q.kicked = true;
      }
      if (kick) session_->kick_stream(queue_);
    }

   private:
    std::shared_ptr<HttpSession> session_;
    std::shared_ptr<StreamQueue> queue_;
  };

  // On the pool thread: the status line and header fields go first; from here on the answer
  // is the lane's to write, after what the command queues.
  std::shared_ptr<AnswerStream> open_stream(const AnswerFacts& facts,
                                            const std::shared_ptr<StreamQueue>& queue,
                                            std::string_view type) {
    {
      utils::LockGuard lock(slot_.mutex);
      slot_.state = State::Idle;
    }
    std::string head = stream_head(facts, type);
    {
      utils::LockGuard lock(queue->mutex);
      queue->opened = true;
      if (queue->open) {
        queue->unsent += head.size();
        queue->pieces.push_back(std::move(head));
        queue->kicked = true;
      }
    }
    kick_stream(queue);
    return std::make_shared<ChunkWriter>(shared_from_this(), queue);
  }

  void kick_stream(const std::shared_ptr<StreamQueue>& queue) {
    net::post(stream_.get_executor(),
              [self = shared_from_this(), queue] { self->pump_stream(*queue); });
  }

  std::string stream_head(const AnswerFacts& facts, std::string_view type) const {
    Response res{http::status::ok, facts.version};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(facts.keep_alive);
    impl_->allow_page_origin(res.base(), facts.origin);
    res.chunked(true);
    return head_text(res);
  }

  // On the lane: writes what is queued, one write at a time.
  void pump_stream(StreamQueue& q) {
    if (closed_ || stream_writing_ || continuing_ || &q != stream_queue_.get()) return;
    auto batch = std::make_shared<std::vector<std::string>>();
    bool ending = false;
    {
      utils::LockGuard lock(q.mutex);
      batch->swap(q.pieces);
      q.kicked = false;
      ending = q.ending;
    }
    if (batch->empty()) {
      if (ending) finish_stream();
      return;
    }
    std::vector<net::const_buffer> buffers;
    buffers.reserve(batch->size());
    std::size_t bytes = 0;
    for (const auto& piece : *batch) {
      buffers.push_back(net::buffer(piece));
      bytes += piece.size();
    }
    stream_writing_ = true;
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, buffers,
                     [self = shared_from_this(), queue = stream_queue_, batch, bytes](
                         beast::error_code ec, std::size_t) {
                       self->stream_writing_ = false;
                       self->stream_.expires_never();
                       if (ec) return self->shut();
                       {
                         utils::LockGuard lock(queue->mutex);
                         queue->unsent -= bytes;
                       }
                       queue->room.notify_all();
                       self->pump_stream(*queue);
                     });
  }

  // On the lane, once the handler returned: its text is the last chunk. A handler that failed
  // after the answer began cannot change its status: the connection is cut.
  void end_stream(StreamQueue& q, Reply reply) {
    if (closed_ || &q != stream_queue_.get()) return;
    if (!reply.ok) {
      QLOG_WARN("流式应答在开始后失败: {}", reply.json);
      return shut();
    }
    {
      utils::LockGuard lock(q.mutex);
      if (!reply.json.empty()) {
        q.pieces.push_back(fmt::format("{:x}\r\n", reply.json.size()));
        q.pieces.push_back(std::move(reply.json));
        q.pieces.emplace_back("\r\n");
      }
      q.pieces.emplace_back("0\r\n\r\n");
      q.ending = true;
    }
    pump_stream(q);
  }

  // The whole streamed answer went out: the connection goes on as after any answer.
  void finish_stream() {
    {
      utils::LockGuard lock(slot_.mutex);
      slot_.state = State::Idle;
      slot_.lane_waits = false;
    }
    answered_ = true;
    stream_done_ = true;
    if (watching_ || probing_) return cancel_socket();
    if (!continuing_) send_answer();
  }

  bool stream_opened() {
    if (!stream_queue_) return false;
    utils::LockGuard lock(stream_queue_->mutex);
    return stream_queue_->opened;
  }

  // ---- the answer of a pool command, written by its thread --------------------------------

  // Writes a small answer to the socket from the pool thread that made it, without waking the
  // lane, when the call still runs on a kept-alive connection: true when the lane has nothing
  // more to do for it than to read the next request. False (the reply left as it was) when the
  // lane is to answer.
  bool write_from_pool(const AnswerFacts& facts, Reply& reply) {
    if (!facts.keep_alive || reply.json.size() > kPoolAnswerLimit) return false;
    const std::string head = answer_head(
        facts, reply.ok ? http::status::ok : http::status::bad_request, reply.json.size());
    const std::size_t total = head.size() + reply.json.size();
    bool wake = false;
    {
      utils::LockGuard lock(slot_.mutex);
      if (!slot_.open || slot_.state != State::Running) return false;
      iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                        {reply.json.data(), reply.json.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      ssize_t sent;
      do {
        sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      if (done == total) {
        slot_.state = State::Written;
        slot_.written_at = std::chrono::steady_clock::now();
        wake = slot_.lane_waits;
      } else {
        // The socket's buffer is full, or the client is gone: the lane sends the rest (and
        // finds out which).
        std::string rest = head + reply.json;
        rest.erase(0, done);
        slot_.rest = std::move(rest);
        slot_.state = State::Partial;
        wake = true;
      }
    }
    if (wake)
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->on_pool_wrote(); });
    return true;
  }

  // The status line and header fields of a command's answer, as answer() sends them.
  std::string answer_head(const AnswerFacts& facts, http::status status, std::size_t length) const {
    Response res{status, facts.version};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(facts.keep_alive);
    impl_->allow_page_origin(res.base(), facts.origin);
    res.content_length(length);
    return head_text(res);
  }

  // The status line and header fields of a response as they go on the wire.
  static std::string head_text(const Response& res) {
    std::string out =
        fmt::format("HTTP/{}.{} {} {}\r\n", res.version() / 10, res.version() % 10,
                    res.result_int(), std::string_view(http::obsolete_reason(res.result())));
    for (const auto& field : res.base()) {
      out.append(field.name_string());
      out.append(": ");
      out.append(field.value());
      out.append("\r\n");
    }
    out.append("\r\n");
    return out;
  }

  // On the lane, told by the pool thread: the answer went out (the lane holds the next
  // request), or its rest is to be sent.
  void on_pool_wrote() {
    if (closed_) return;
    State state;
    std::string rest;
    {
      utils::LockGuard lock(slot_.mutex);
      state = slot_.state;
      if (state == State::Partial) {
        rest = std::move(slot_.rest);
        slot_.state = State::Idle;
      }
    }
    if (state == State::Written) {
      // The watch ends first; its end reads the next request.
      if (watching_) return cancel_socket();
      return after_pool_answer({});
    }
    if (state == State::Partial) {
      answered_ = true;
      pending_raw_ = std::move(rest);
      if (watching_ || probing_) return cancel_socket();
      if (!continuing_) send_answer();
    }
  }

  // The pool thread wrote the whole answer: the connection reads its next request, or closes
  // when the client has gone.
  void after_pool_answer(beast::error_code ec) {
    {
      utils::LockGuard lock(slot_.mutex);
      slot_.state = State::Idle;
      slot_.lane_waits = false;
    }
    answered_ = true;
    if (ec && ec != net::error::operation_aborted) return shut();
    read_header();
  }

  // ---- while a pool command runs ------------------------------------------------------------

  // While a call runs, nothing more is expected from the client: a reset means the request
  // went away, and the call is cancelled. A client that only closes its sending side (its
  // request is whole) still gets the answer. Bytes that do come (a pipelined request) are kept
  // for after the answer.
  void watch_caller() {
    if (closed_ || answered_) return;
    bool written = false;
    {
      utils::LockGuard lock(slot_.mutex);
      // The pool thread may have written the whole answer already, before the lane was told
      // to wake for what waits behind it.
      written = slot_.state == State::Written;
      // A request already read behind this one: the pool thread wakes the lane once the
      // answer is out.
      if (!written && buffer_.size() > 0) slot_.lane_waits = true;
    }
    if (written) return after_pool_answer({});
    arm_idle_timer();
    if (buffer_.size() >= kHeaderLimit) return;  // nothing more is read until the answer
    watching_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->watching_ = false;
          if (self->closed_) return;
          self->buffer_.commit(n);
          self->on_watch(ec, n);
        });
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    enum class Next { PoolAnswered, LaneAnswers, HalfClosed, Gone, Watch };
    Next next = Next::Watch;
    std::string rest;
    {
      utils::LockGuard lock(slot_.mutex);
      if (slot_.state == State::Written) {
        next = Next::PoolAnswered;
      } else if (slot_.state == State::Partial) {
        rest = std::move(slot_.rest);
        slot_.state = State::Idle;
        next = Next::LaneAnswers;
      } else if (answered_) {
        next = Next::LaneAnswers;
      } else if (ec == net::error::eof) {
        // From here on the lane writes the answer, after what it sends itself.
        slot_.state = State::Idle;
        next = Next::HalfClosed;
      } else if (ec && ec != net::error::operation_aborted) {
        slot_.state = State::Idle;
        next = Next::Gone;
      } else if (n > 0) {
        slot_.lane_waits = true;
      }
    }
    switch (next) {
      case Next::PoolAnswered:
        return after_pool_answer(ec);
      case Next::LaneAnswers:
        if (!rest.empty()) {
          answered_ = true;
          pending_raw_ = std::move(rest);
        }
        return send_answer();
      case Next::HalfClosed:
        return half_closed();
      case Next::Gone:
        QLOG_DEBUG("调用方已断开，停止正在运行的命令");
        return shut();
      case Next::Watch:
        return watch_caller();
    }
  }

  // The client closed its sending side after its request: the call goes on, and its answer
  // is the last thing on this connection. A client that closed the whole connection (a page
  // that gave up on the request) answers a 100 Continue with a reset, which ends the call; a
  // client that only half-closed ignores it, as every client of HTTP/1.1 must.
  void half_closed() {
    half_closed_ = true;
    // Inside a streamed answer no interim answer fits: only a reset ends the call.
    if (stream_opened()) return probe_caller();
    if (busy_version_ < 11) return;  // no interim answer to HTTP/1.0: the call runs to its end
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    continuing_ = true;
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(kContinue),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->continuing_ = false;
                       self->stream_.expires_never();
                       if (self->closed_) return;
                       if (ec) return self->shut();
                       if (self->answered_) return self->send_answer();
                       // A streamed answer that began meanwhile waited for this write.
                       if (self->stream_queue_) self->pump_stream(*self->stream_queue_);
                       self->probe_caller();
                     });
  }

  // Waits for the reset of a client that has gone.
  void probe_caller() {
    probing_ = true;
    stream_.socket().async_wait(tcp::socket::wait_error,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->probing_ = false;
                                  if (self->closed_) return;
                                  if (self->answered_) return self->send_answer();
                                  if (ec == net::error::operation_aborted)
                                    return self->probe_caller();
                                  QLOG_DEBUG("调用方已断开，停止正在运行的命令");
                                  self->shut();
                                });
    // A reset that came before the wait was set is not told to it: the socket says so.
    if (peer_reset()) {
      QLOG_DEBUG("调用方已断开，停止正在运行的命令");
      shut();
    }
  }

  // Whether the client reset the connection (a read of it fails otherwise than by having
  // nothing to read); a client that only closed its side reads as the end of its bytes.
  bool peer_reset() const {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // A connection whose answer a pool thread wrote is idle until its next request, with no
  // read timer: this one closes it after the idle time, as read_header's timer does. Armed once
  // per idle time at most, not per call.
  void arm_idle_timer() {
    if (idle_armed_) return;
    idle_armed_ = true;
    idle_timer_.expires_after(impl_->options.header_timeout);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->idle_armed_ = false;
      if (ec || self->closed_ || !self->watching_) return;
      std::optional<std::chrono::steady_clock::duration> idle;
      {
        utils::LockGuard lock(self->slot_.mutex);
        if (self->slot_.state == State::Written)
          idle = std::chrono::steady_clock::now() - self->slot_.written_at;
      }
      if (idle && *idle >= self->impl_->options.header_timeout) return self->shut();
      self->arm_idle_timer();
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
    {
      utils::LockGuard lock(slot_.mutex);
      slot_.state = State::Idle;
      slot_.lane_waits = false;
    }
    answered_ = true;
    Response res{status, busy_version_};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(busy_keep_alive_ && !half_closed_);
    impl_->allow_page_origin(res.base(), busy_origin_);
    res.body() = std::move(body);
    res.prepare_payload();
    pending_ = std::move(res);
    // A watch on the caller ends first: the answer goes out once its read or wait has let go
    // of the socket, before the next request is read.
    if (watching_ || probing_) return cancel_socket();
    if (!continuing_) send_answer();
  }

  void send_answer() {
    if (stream_done_) {
      stream_done_ = false;
      return after_send(!(busy_keep_alive_ && !half_closed_));
    }
    if (!pending_raw_.empty()) {
      // The rest of an answer a pool thread began.
      auto bytes = std::make_shared<std::string>(std::move(pending_raw_));
      pending_raw_.clear();
      const bool keep_alive = busy_keep_alive_ && !half_closed_;
      stream_.expires_after(kWriteTimeout);
      net::async_write(
          stream_, net::buffer(*bytes),
          [self = shared_from_this(), bytes, keep_alive](beast::error_code ec, std::size_t) {
            if (ec) return self->shut();
            self->after_send(!keep_alive);
          });
      return;
    }
    if (!pending_) return;
    Response res = std::move(*pending_);
    pending_.reset();
    send(std::move(res));
  }

  void cancel_socket() {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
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
                        self->after_send(msg->need_eof());
                      });
  }

  // After an answer: the next request, or the end of the connection.
  void after_send(bool last) {
    if (!last) return read_header();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain();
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

  // The socket goes to another session: no pool thread may write to it any more.
  void give_up_socket() {
    closed_ = true;
    utils::LockGuard lock(slot_.mutex);
    slot_.open = false;
  }

  void shut() {
    if (closed_) return;
    closed_ = true;
    // A call still running for this connection has no one left to answer.
    if (!answered_) running_.request_stop();
    {
      utils::LockGuard lock(slot_.mutex);
      slot_.open = false;
    }
    if (stream_queue_) {
      {
        utils::LockGuard lock(stream_queue_->mutex);
        stream_queue_->open = false;
        stream_queue_->pieces.clear();
      }
      stream_queue_->room.notify_all();
    }
    idle_timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  std::shared_ptr<BridgeState> impl_;
  beast::tcp_stream stream_;
  const int fd_;  // the socket's descriptor, for a pool thread's write (under slot_.mutex)
  std::thread::id lane_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A large body of known length, read past the parser (read_large_body).
  utils::ByteBuffer body_;
  std::size_t body_read_ = 0;
  std::array<char, 4096> scratch_;
  Target target_;
  unsigned busy_version_ = 11;
  std::string busy_origin_;
  bool busy_keep_alive_ = true;
  bool closed_ = false;
  // The call under way: cancelled when its caller goes away.
  CancelSource running_{std::nostopstate};
  bool answered_ = true;
  bool watching_ = false;     // a read watches the caller while its call runs
  bool half_closed_ = false;  // the caller closed its sending side after its request
  bool continuing_ = false;   // the 100 Continue to a half-closed caller is being sent
  bool probing_ = false;      // a wait for a half-closed caller's reset
  bool idle_armed_ = false;
  net::steady_timer idle_timer_;
  std::optional<Response> pending_;  // an answer waiting for the watch to end
  std::string pending_raw_;          // the rest of an answer a pool thread began
  AnswerSlot slot_;
  // The streamed answer of the call under way, if its command opens one.
  std::shared_ptr<StreamQueue> stream_queue_;
  bool stream_writing_ = false;  // a write of it is under way
  bool stream_done_ = false;     // it went out whole: the connection goes on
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
