/*
 * Serves video files from the previews folder over HTTP on a loopback port, with byte ranges, and
 * prunes that folder by age and total size. A launch binds the first usable port of a range and
 * stores one process-wide server, whose acceptor starts a session for a connection under the
 * limit. A session loops on its own strand: read a request, work out the answer on the blocking
 * pool, post it back, write the header, then the body, then read again. Sessions own the server
 * while it holds them weakly, so a finished connection frees itself. Shutdown empties the global
 * slots before it closes connections.
 */
#include "services/local_servers/video_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/runtime.hpp"
#include "services/local_servers/port_manager.hpp"
#include "shell/interface_origin.hpp"
#include "utils/fd.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::services::local_servers::video_server");

namespace quorvanta::services {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Size of one file read and one socket write; a session holds at most one such buffer, so memory
// stays flat whatever the file size.
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Pause before accepting again after a shortage. Retrying at once would likely meet the same
// shortage and spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr std::size_t kDefaultConnectionLimit = 64;

std::string errno_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percent_decode uses
// as its test.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs both digits inside the input, so a cut one such as "%4" and a bad one such
    // as "%zz" are copied through unchanged. "%2F" gives 2 * 16 + 15 = 47, the slash. A plus sign
    // stays a plus sign.
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte. The length is then checked against the end of the text before any
    // further byte is read.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. The bytes C0 AF, for example,
    // decode to 0x2F, which is below 0x80 and so must not take two bytes.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Chooses by the extension of the last path component, so a dot in a folder name has no effect.
// The match is case-sensitive: "a.webm" is video/webm, while "a.WEBM", ".webm" and a name without
// a dot fall back to video/mp4.
std::string_view content_type(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "video/mp4";
  std::string_view ext = name.substr(dot + 1);
  if (ext == "webm") return "video/webm";
  if (ext == "ogg" || ext == "ogv") return "video/ogg";
  if (ext == "mov") return "video/quicktime";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "m4v") return "video/x-m4v";
  return "video/mp4";
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // One leading plus is dropped by hand because from_chars does not accept it. The digit loop
  // below then refuses signs and spaces, and a number over 64 bits fails through ec.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The one usable byte range of the Range value, or nothing (the whole file is answered).
std::optional<std::pair<std::uint64_t, std::uint64_t>> usable_range(std::string_view value,
                                                                    std::uint64_t size) {
  // A value holding control or non-ASCII bytes is treated as if no range had been asked for.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view rest = value.substr(6);
  auto dash = rest.find('-');
  // Exactly one dash is accepted, which also rules out lists with several ranges such as
  // "0-1,5-9".
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos)
    return std::nullopt;
  // The start is required, so the suffix form "bytes=-500" yields nothing here.
  auto start = parse_u64(rest.substr(0, dash));
  if (!start) return std::nullopt;
  std::string_view second = rest.substr(dash + 1);
  std::uint64_t end;
  if (second.empty()) {
    if (size == 0) return std::nullopt;
    // An open end means the last byte: "bytes=500-" on a 1000-byte file gives 500 to 999. The
    // empty file was turned away first because size - 1 would wrap.
    end = size - 1;
  } else {
    auto e = parse_u64(second);
    if (!e) return std::nullopt;
    end = *e;
  }
  // Both bounds are inclusive, so the end must be below the size; an end past the file is not
  // shortened to fit.
  if (end >= size || *start > end) return std::nullopt;
  return std::make_pair(*start, end);
}

// The Host header must match exactly, port included. A web page whose own host name resolves to
// loopback sends that name and is refused.
bool host_allowed(std::string_view host, std::uint16_t port) {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

template <typename Message>
void add_cors(Message& res, std::string_view origin) {
  if (!origin.empty()) {
    // The origin is echoed only on an exact match with a known interface origin; otherwise the
    // header is left out and a browser keeps the answer from the page.
    for (const auto& allowed : shell::interface_origins()) {
      if (allowed == origin) {
        res.set(http::field::access_control_allow_origin, origin);
        break;
      }
    }
  }
  // Set even when no origin matched, because the answer depends on these request headers and a
  // cache must keep the variants apart.
  res.set(http::field::vary,
          "origin, access-control-request-method, access-control-request-headers");
}

using Request = http::request<http::string_body>;
using Head = http::response<http::empty_body>;

// Declared early because Server keeps weak pointers to sessions, while Session needs the complete
// Server.
class Session;

// One running server: the acceptor on its strand, and the connections it serves.
struct Server : std::enable_shared_from_this<Server> {
  Server(base::Runtime& rt, std::size_t max_open)
      : runtime(rt), strand(net::make_strand(rt.io())), acceptor(strand), limit(max_open) {}

  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  // Closes the acceptor and every connection; on the strand while the runtime runs, directly
  // once its threads have stopped.
  void close_all();

  base::Runtime& runtime;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  // Holds the pending pause after a failed accept; kept as a member so that closing the server can
  // cancel it.
  std::optional<net::steady_timer> retry;
  std::uint16_t port = 0;
  std::string prefix;  // resolved preview folder
  // Copied from g_limit at launch, so a later change of the limit reaches the next server, not
  // this one.
  const std::size_t limit;
  // Counts living Session objects. It is atomic because a session may be destroyed on whichever
  // thread drops the last reference.
  std::atomic<std::size_t> open{0};
  bool refusing = false;  // on the strand: the last connection was refused

  utils::Mutex mutex;
  bool closed QV_GUARDED_BY(mutex) = false;
  // Weak, since each session already owns the server; strong pointers here would form a cycle and
  // neither would be freed.
  std::vector<std::weak_ptr<Session>> sessions QV_GUARDED_BY(mutex);
};

utils::Mutex g_server_mutex;  // held for the whole launch
std::shared_ptr<Server> g_server QV_GUARDED_BY(g_server_mutex);
// Separate from the server mutex so that asking for the port does not wait for a launch in
// progress. Where both are held, the server mutex is taken first.
utils::Mutex g_port_mutex;
std::optional<std::uint16_t> g_port QV_GUARDED_BY(g_port_mutex);
std::atomic<std::uint32_t> g_range{0};  // 0: the default or QUORVANTA_VIDEO_PORT_RANGE
std::atomic<std::size_t> g_limit{kDefaultConnectionLimit};

void clear_slots(const std::shared_ptr<Server>& server) {
  {
    utils::LockGuard lock(g_server_mutex);
    // The slot may already be empty or hold a newer server, and an old one that ends late must not
    // clear that entry.
    if (g_server != server) return;
    g_server.reset();
  }
  utils::LockGuard lock(g_port_mutex);
  g_port.reset();
}

// What one request of the /video/ route answers, worked out on the blocking pool.
struct Answer {
  http::status status = http::status::ok;
  std::string body;  // the text of an error answer
  utils::Fd fd;      // the file of a success, owned by the session from then on
  std::uint64_t size = 0;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::string_view type;
  // Set only for a partial answer; it then also supplies the Content-Range header.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
};

Answer answer_video_file(const std::string& path, std::optional<std::string> range_header,
                         const std::string& prefix) {
  std::string decoded = percent_decode(path);
  std::string file_path = valid_utf8(decoded) ? decoded : path;
  QLOG_INFO("Video request for: {}", file_path);
  Answer a;

  std::error_code ec;
  // Resolves symbolic links and dot segments, yet tolerates a missing tail, so a missing file
  // inside the folder gets 404 below and not 403.
  fs::path resolved = fs::weakly_canonical(fs::path(file_path), ec);
  std::string resolved_text = ec ? std::string() : resolved.string();
  // The text must be the folder itself or continue with a slash right after it. With the prefix
  // "/c/previews", "/c/previews/a.mp4" passes and "/c/previews2/a.mp4" does not. A relative path
  // is refused, as it would depend on the working directory.
  bool inside = fs::path(file_path).is_absolute() && !resolved_text.empty() &&
                (resolved_text == prefix || (resolved_text.size() > prefix.size() &&
                                             resolved_text.compare(0, prefix.size(), prefix) == 0 &&
                                             resolved_text[prefix.size()] == '/'));
  if (!inside) {
    QLOG_WARN("Access denied: path {} is outside allowed prefix {}", file_path, prefix);
    a.status = http::status::forbidden;
    a.body = "Access denied";
    return a;
  }
  // Tests the requested text, not the resolved one, so any two adjacent dots are refused, even in
  // a plain name such as "a..b.mp4".
  if (file_path.find("..") != std::string::npos) {
    QLOG_WARN("Directory traversal attempt blocked: {}", file_path);
    a.status = http::status::forbidden;
    a.body = "Access denied";
    return a;
  }
  struct stat st {};
  if (::stat(resolved_text.c_str(), &st) != 0) {
    QLOG_ERROR("Video file not found: {}", file_path);
    a.status = http::status::not_found;
    a.body = "File not found";
    return a;
  }
  utils::Fd fd(::open(resolved_text.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is saved at once, before another call can change it.
  int open_error = !fd ? errno : 0;
  // Opening a directory read-only succeeds, and the folder itself passes the prefix test, so
  // directories are turned into an error here. The fstat also refreshes st from the opened file,
  // so the size below belongs to the descriptor that is read.
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) open_error = EISDIR;
  if (open_error != 0) {
    fd.reset();
    std::string text = errno_text(open_error);
    QLOG_ERROR("Failed to read video file: {}", text);
    a.status = http::status::internal_server_error;
    a.body = fmt::format("Failed to read file: {}", text);
    return a;
  }
  a.fd = std::move(fd);
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.type = content_type(file_path);
  if (range_header) a.range = usable_range(*range_header, a.size);
  a.length = a.size;
  if (a.range) {
    a.status = http::status::partial_content;
    a.first = a.range->first;
    // Both ends are inclusive: 500 to 999 is 999 - 500 + 1 = 500 bytes.
    a.length = a.range->second - a.range->first + 1;
    QLOG_INFO("Serving partial video: {} (range {}-{}/{}, {} bytes, {})", file_path, a.range->first,
              a.range->second, a.size, a.length, a.type);
  } else {
    QLOG_INFO("Serving full video: {} ({} bytes, {})", file_path, a.size, a.type);
  }
  return a;
}

// One connection: reads requests and answers them, on its own strand of the runtime's
// io_context; file reads run on the runtime's blocking pool.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, tcp::socket&& socket)
      : server_(std::move(server)), stream_(std::move(socket)) {
    // Counted for the lifetime of the object, not of the socket: the place is given back once the
    // last handler holding the session is gone.
    server_->open.fetch_add(1);
  }
  ~Session() { server_->open.fetch_sub(1); }

  void run() {
    // Must not be called from the constructor, since shared_from_this needs an owning shared_ptr.
    // Dispatch moves the first read onto the session's strand.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }
  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }
  // Only once no thread of the runtime runs.
  void close_now() { shut(); }

 private:
  void read() {
    if (closed_) return;
    // A parser handles one message, so each request gets a new one. buffer_ is kept, because it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(1024 * 1024);
    // Covers both the wait for a request and its arrival, so an idle kept-alive connection ends
    // after this time too.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (closed_) return;
    // End of stream, timeout and malformed input all end here, without an answer.
    if (ec) return shut();
    req_ = parser_->release();
    keep_alive_ = req_.keep_alive();
    origin_ = std::string(req_[http::field::origin]);
    head_request_ = req_.method() == http::verb::head;
    // Checked before the method and the route, so no request gets past it. Clearing the origin
    // keeps the allow-origin header out of the refusal, and the connection closes after it.
    if (!host_allowed(req_[http::field::host], server_->port)) {
      keep_alive_ = false;
      origin_.clear();
      return simple(http::status::forbidden, "Access denied", true);
    }
    std::string_view target = req_.target();
    target = target.substr(0, target.find('?'));
    if (req_.method() == http::verb::options) {
      Head res = head(http::status::ok);
      bool known = false;
      // A preflight gets 200 on any path, but the permission headers go only to known origins.
      for (const auto& allowed : shell::interface_origins()) known = known || allowed == origin_;
      if (known) {
        res.set(http::field::access_control_allow_methods, "*");
        res.set(http::field::access_control_allow_headers, "*");
      }
      res.content_length(0);
      return send(std::move(res));
    }
    // The prefix is 7 characters and something must follow it. The rest names an absolute file
    // path: "/video/%2Ftmp%2Fa.mp4" gives "/tmp/a.mp4".
    if (target.substr(0, 7) != "/video/" || target.size() <= 7)
      return simple(http::status::not_found, "", false);
    std::string path = percent_decode(target.substr(7));
    if (!valid_utf8(path)) return simple(http::status::bad_request, "Invalid URL", false);
    if (req_.method() != http::verb::get && req_.method() != http::verb::head) {
      // head() turns this into the Allow header, and done() clears it so that it does not appear
      // on the next answer.
      allow_ = "GET,HEAD";
      return simple(http::status::method_not_allowed, "", false);
    }
    std::optional<std::string> range;
    if (auto it = req_.find(http::field::range); it != req_.end()) range = std::string(it->value());
    // File calls may block, so they leave the strand. The task works on its own copies and the
    // server's prefix, which is set before the first accept; the answer is posted back so that
    // session members change on the strand alone. The captured self keeps session and server alive
    // meanwhile.
    server_->runtime.spawn_blocking(
        [self = shared_from_this(), path = std::move(path), range = std::move(range)]() mutable {
          Answer a = answer_video_file(path, std::move(range), self->server_->prefix);
          net::post(self->stream_.get_executor(),
                    [self, a = std::move(a)]() mutable { self->on_answer(std::move(a)); });
        });
  }

  void on_answer(Answer a) {
    if (closed_) return;  // the file closes with the answer
    // An empty descriptor marks an error answer, whose status and text are already filled in.
    if (!a.fd) return simple(a.status, std::move(a.body), true);
    fd_ = std::move(a.fd);
    offset_ = a.first;
    left_ = a.length;
    Head res = head(a.status);
    res.set(http::field::content_type, a.type);
    res.set(http::field::content_length, std::to_string(a.length));
    if (a.range)
      res.set(http::field::content_range,
              fmt::format("bytes {}-{}/{}", a.range->first, a.range->second, a.size));
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::cache_control, "no-cache");
    send(std::move(res));
  }

  Head head(http::status status) {
    // Repeats the HTTP version and keep-alive choice of the request, so these must be set before
    // any answer is built.
    Head res{status, req_.version()};
    if (!allow_.empty()) res.set(http::field::allow, allow_);
    add_cors(res, origin_);
    res.keep_alive(keep_alive_);
    return res;
  }

  // An answer with a small text body; a HEAD request keeps its length but not the body.
  void simple(http::status status, std::string body, bool octet) {
    Head res = head(status);
    if (octet) res.set(http::field::content_type, "application/octet-stream");
    res.content_length(body.size());
    // Moved into a member because the asynchronous write reads it after this call has returned.
    body_ = std::move(body);
    send(std::move(res));
  }

  void send(Head res) {
    // The serializer refers to the response and the write refers to the serializer, so both must
    // stay in place until the header is out.
    head_res_.emplace(std::move(res));
    serializer_.emplace(*head_res_);
    stream_.expires_after(kWriteTimeout);
    http::async_write_header(stream_, *serializer_,
                             beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) return shut();
    // The order matters: a HEAD answer may hold an open file or a text, and neither may be sent.
    if (head_request_) return done();
    if (fd_) return read_chunk();
    if (body_.empty()) return done();
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(body_),
                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                       if (e) return self->shut();
                       self->done();
                     });
  }

  void read_chunk() {
    if (left_ == 0) return done();
    chunk_.resize(kChunk);
    // A 200000-byte answer takes three full chunks of 65536 bytes and a last one of 3392, if no
    // read comes up short.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left_));
    server_->runtime.spawn_blocking([self = shared_from_this(), want] {
      // Reads at an explicit offset. The buffer is not shared with a write, because the next read
      // starts only after the previous chunk has been sent.
      ssize_t n =
          ::pread(self->fd_.get(), self->chunk_.data(), want, static_cast<off_t>(self->offset_));
      // errno belongs to the pool thread, so its value has to travel with the posted result.
      int err = n < 0 ? errno : 0;
      net::post(self->stream_.get_executor(), [self, n, err] { self->on_chunk(n, err); });
    });
  }

  void on_chunk(ssize_t n, int err) {
    if (closed_) return;
    // Zero means the file became shorter after its length was announced.
    if (n <= 0) {
      QLOG_ERROR("Failed to read video file: {}",
                 n < 0 ? errno_text(err) : std::string("unexpected end of file"));
      return shut();  // the length was promised: the connection must close
    }
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                     [self = shared_from_this(), n](beast::error_code e, std::size_t) {
                       if (e) return self->shut();
                       // Advances by the bytes actually read, so a short read simply continues
                       // from where it stopped.
                       self->offset_ += static_cast<std::uint64_t>(n);
                       self->left_ -= static_cast<std::uint64_t>(n);
                       self->read_chunk();
                     });
  }

  // Ends one answer: the file is closed and per-answer state dropped before the connection either
  // closes or waits for its next request.
  void done() {
    fd_.reset();
    body_.clear();
    allow_.clear();
    head_res_.reset();
    serializer_.reset();
    if (!keep_alive_) return shut();
    read();
  }

  void shut() {
    // Several paths may end a session, so only the first call acts. Closing makes pending
    // operations finish with an error; their handlers see closed_ and let go of the session.
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  std::shared_ptr<Server> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  std::string origin_;
  std::string allow_;
  bool keep_alive_ = false;
  bool head_request_ = false;
  bool closed_ = false;
  std::optional<Head> head_res_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::string body_;
  utils::Fd fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t left_ = 0;
  std::vector<char> chunk_;
};

// Told to a connection over the limit before it is closed.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void Server::accept() {
  // Each connection gets its own strand: different sessions may run in parallel, handlers of one
  // session do not overlap. One accept is pending at a time, and on_accept starts the next.
  acceptor.async_accept(net::make_strand(runtime.io()),
                        beast::bind_front_handler(&Server::on_accept, shared_from_this()));
}

void Server::on_accept(beast::error_code ec, tcp::socket socket) {
  // The usual end after the acceptor was closed; nothing is started again.
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
      ec == net::error::no_memory || ec == net::error::connection_aborted ||
      ec == boost::system::errc::too_many_files_open_in_system) {
    // Out of descriptors and the like: the server waits a moment and goes on.
    QLOG_WARN("视频服务器接受连接失败: {}", ec.message());
    retry.emplace(strand, kAcceptRetry);
    retry->async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e && self->acceptor.is_open()) self->accept();
    });
    return;
  }
  if (ec) {
    QLOG_ERROR("Video server error: {}", ec.message());
    beast::error_code ignored;
    // Any other error ends listening, while running sessions carry on. Clearing the slots lets a
    // later launch start a new server.
    acceptor.close(ignored);
    clear_slots(shared_from_this());
    return;
  }
  if (open.load() >= limit) {
    // Logged for the first refusal in a row only; the next accepted connection resets the flag.
    if (!refusing) QLOG_WARN("视频服务器连接数已达上限 {}，拒绝新连接", limit);
    refusing = true;
    // Sent without waiting, so a slow peer cannot hold up the accept strand, and without a SIGPIPE
    // if the peer has gone. The result does not matter because the socket closes next.
    [[maybe_unused]] auto sent = ::send(socket.native_handle(), kBusyAnswer.data(),
                                        kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ignored;
    socket.close(ignored);
    return accept();
  }
  refusing = false;
  auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
  {
    utils::LockGuard lock(mutex);
    // After closing, a session must not join the list, as nobody would close it. Returning drops
    // the new session and its socket.
    if (closed) return;
    // Finished connections are removed as new ones arrive, so the list does not grow with every
    // connection ever served.
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(session);
  }
  session->run();
  accept();
}

void Server::close_all() {
  std::vector<std::shared_ptr<Session>> open_sessions;
  {
    utils::LockGuard lock(mutex);
    closed = true;
    // Strong references are gathered under the lock and closed after it is released; each close is
    // posted to the strand of its session.
    for (const auto& w : sessions)
      if (auto s = w.lock()) open_sessions.push_back(std::move(s));
    sessions.clear();
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  if (retry) retry->cancel();
  for (const auto& s : open_sessions) s->close();
}

// Once the runtime's threads have stopped: nothing runs on the server any more.
void drop_server(const std::shared_ptr<Server>& server) {
  std::vector<std::shared_ptr<Session>> open_sessions;
  {
    utils::LockGuard lock(server->mutex);
    server->closed = true;
    for (const auto& w : server->sessions)
      if (auto s = w.lock()) open_sessions.push_back(std::move(s));
    server->sessions.clear();
  }
  beast::error_code ignored;
  server->acceptor.close(ignored);
  if (server->retry) server->retry->cancel();
  // Closed directly, because a posted handler would never run on a stopped runtime.
  for (const auto& s : open_sessions) s->close_now();
  clear_slots(server);
}

}  // namespace

void set_video_server_port_range(std::uint16_t first, std::uint16_t last) {
  // Packs both ports into one atomic value, first in the upper 16 bits, so a launch cannot see
  // half of a change. The pair 0, 0 gives 0 and restores the default choice.
  g_range = (static_cast<std::uint32_t>(first) << 16) | last;
}

void set_video_server_connection_limit(std::size_t limit) {
  // Zero selects the default limit instead of refusing every connection.
  g_limit = limit == 0 ? kDefaultConnectionLimit : limit;
}

std::uint16_t launch_video_server(base::Runtime& runtime) {
  utils::LockGuard lock(g_server_mutex);
  // The mutex is held for the whole launch, so a second caller waits and then gets the port of the
  // server already stored.
  if (g_server) {
    QLOG_INFO("Video server already running on port {}", g_server->port);
    return g_server->port;
  }
  auto dir = paths::video_previews_dir();
  if (!dir) throw VideoServerError("Failed to get cache directory");
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(*dir, ec);
  // Resolved in the same way as requested files, since the two are compared as text; a symbolic
  // link in the folder's path would otherwise make every file look outside. Trailing slashes go
  // because the comparison expects the slash after the prefix.
  std::string prefix = (ec ? dir->lexically_normal() : resolved).string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  QLOG_INFO("Video server allowed prefix: {}", prefix);

  auto server = std::make_shared<Server>(runtime, g_limit.load());
  server->prefix = prefix;
  std::uint32_t range = g_range;
  // A range from the setter wins, then the environment variable, then 14280 to 14300.
  if (range == 0) {
    auto env = parse_port_range(std::getenv("QUORVANTA_VIDEO_PORT_RANGE"));
    range = env ? (static_cast<std::uint32_t>(env->first) << 16) | env->second
                : (14280u << 16) | 14300u;
  }
  unsigned first = range >> 16, last = range & 0xFFFF;
  bool bound = false;
  // The counter is wider than a port number, so a range ending at 65535 stops at 65536 and does
  // not wrap to 0.
  for (unsigned port = first; port <= last && !bound; ++port) {
    beast::error_code bec;
    // A new acceptor for each port: when a step fails, its destructor closes the socket and the
    // next port starts afresh.
    tcp::acceptor acceptor{server->strand};
    tcp::endpoint ep{net::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)};
    acceptor.open(ep.protocol(), bec);
    if (!bec) acceptor.set_option(tcp::acceptor::reuse_address(true), bec);
    if (!bec) acceptor.bind(ep, bec);
    if (!bec) acceptor.listen(net::socket_base::max_listen_connections, bec);
    if (bec) continue;
    server->acceptor = std::move(acceptor);
    server->port = static_cast<std::uint16_t>(port);
    bound = true;
  }
  if (!bound)
    throw VideoServerError(fmt::format("No available port found in range {}-{}", first, last));
  QLOG_INFO("Video server starting on http://127.0.0.1:{}", server->port);
  g_server = server;
  {
    utils::LockGuard port_lock(g_port_mutex);
    g_port = server->port;
  }
  // The server lives on the runtime's io_context and goes with it.
  runtime.at_shutdown([weak = std::weak_ptr<Server>(server)] {
    // The hook holds the server weakly, so one that was stopped earlier is not kept in memory
    // until the runtime ends.
    if (auto s = weak.lock()) drop_server(s);
  });
  // The first accept runs on the strand, like all later work on the acceptor.
  net::dispatch(server->strand, [server] { server->accept(); });
  QLOG_INFO("Video server started successfully on port {}", server->port);
  return server->port;
}

std::optional<std::uint16_t> video_server_port() {
  utils::LockGuard lock(g_port_mutex);
  return g_port;
}

void shutdown_video_server() {
  std::shared_ptr<Server> server;
  {
    utils::LockGuard lock(g_server_mutex);
    // The slot is emptied before the server closes, so a second shutdown finds nothing and a
    // launch from here on creates a new server.
    server = std::move(g_server);
    g_server.reset();
  }
  {
    utils::LockGuard lock(g_port_mutex);
    g_port.reset();
  }
  if (!server) return;
  QLOG_INFO("Video server shutting down");
  // Shared with the posted handler, because the wait below may give up first and the handler must
  // still find a living promise.
  auto closed = std::make_shared<std::promise<void>>();
  auto finished = closed->get_future();
  net::post(server->strand, [server, closed] {
    server->close_all();
    closed->set_value();
  });
  // A runtime whose threads have stopped runs nothing: the server then goes with it.
  finished.wait_for(kStopWait);
}

void cleanup_video_previews() {
  auto dir = paths::video_previews_dir();
  if (!dir) throw VideoServerError("Failed to get cache directory");
  struct stat dst {};
  if (::stat(dir->c_str(), &dst) != 0) {
    QLOG_INFO("Video previews directory does not exist, nothing to clean");
    return;
  }
  auto now = std::chrono::system_clock::now();
  struct Candidate {
    fs::path path;
    std::uint64_t size;
    std::chrono::system_clock::time_point mtime;
  };
  std::vector<Candidate> candidates;
  std::uint64_t total = 0, freed = 0;
  std::uint32_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      fs::path path = *dir / it->path().filename();
      struct stat st {};
      // stat follows a link, so links to regular files count as well. The lstat then takes size
      // and time of the entry itself, which is what unlink removes.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::lstat(path.c_str(), &st) != 0) continue;
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      candidates.push_back({path, static_cast<std::uint64_t>(st.st_size), mtime});
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  // Oldest first, so that the size pass gives up the oldest files before newer ones.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  constexpr std::int64_t kMaxAge = 86400;
  // These are 500 MiB and 400 MiB. The gap means a cleanup leaves room, so it does not have to run
  // again for the next small file.
  constexpr std::uint64_t kUpper = 524288000, kTarget = 419430400;
  for (const auto& c : candidates) {
    // A time in the future gives no usable age, so the file is kept here; it still counts in the
    // total and can go in the size pass.
    if (c.mtime > now) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.mtime).count();
    // Whole seconds, strictly more than a day: a file exactly 86400 seconds old stays.
    if (age <= kMaxAge) continue;
    if (::unlink(c.path.c_str()) == 0) {
      QLOG_INFO("Removed expired temp file: {}", text::quote_path(c.path.string()));
      ++removed;
      freed += c.size;
      total -= c.size;
    } else {
      QLOG_WARN("Failed to remove expired temp file {}: {}", text::quote_path(c.path.string()),
                errno_text(errno));
    }
  }
  if (total > kUpper) {
    for (const auto& c : candidates) {
      // Ten files of 52 MiB make 520, over the upper bound; the total then falls to 468, 416 and
      // 364, so three files go.
      if (total <= kTarget) break;
      struct stat st {};
      // Files the age pass removed are still in the list. Skipping them avoids false warnings and
      // subtracting their size from the total twice.
      if (::lstat(c.path.c_str(), &st) != 0) continue;
      if (::unlink(c.path.c_str()) == 0) {
        QLOG_INFO("Removed temp file to free space: {}", text::quote_path(c.path.string()));
        ++removed;
        freed += c.size;
        total -= c.size;
      } else {
        QLOG_WARN("Failed to remove temp file {}: {}", text::quote_path(c.path.string()),
                  errno_text(errno));
      }
    }
  }
  constexpr double kMb = 1048576.0;
  if (removed > 0)
    QLOG_INFO("Cleaned up {} temp video files, freed {:.2f}MB, remaining {:.2f}MB", removed,
              static_cast<double>(freed) / kMb, static_cast<double>(total) / kMb);
  else
    QLOG_INFO("No temp video files need cleanup, current size: {:.2f}MB",
              static_cast<double>(total) / kMb);
}

}  // namespace quorvanta::services
