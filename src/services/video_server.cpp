#include "services/video_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "services/port_manager.hpp"
#include "shell/interface_origin.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::services::video_server");

namespace quorvanta::services {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Bytes read and sent per step, which bounds the file buffer of a connection whatever the size of
// the video.
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kReadTimeoutSeconds = 30;

std::string errno_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// One running server: the acceptor thread polls its stop flag.
struct Server {
  // Nothing runs this context: the sockets use blocking calls and need it just to be constructed.
  // It stands before the acceptor so that it is destroyed after it.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  // Port and prefix are set before the acceptor thread starts and stay unchanged, so the threads
  // read them without a lock.
  std::uint16_t port = 0;
  std::string prefix;  // resolved preview folder
  std::thread thread;
  // Set by the acceptor thread as it leaves; only then may another thread close the acceptor.
  std::mutex left_mutex;
  std::condition_variable left_changed;
  bool left = false;
};

std::mutex g_server_mutex;  // held for the whole launch
std::shared_ptr<Server> g_server;
// Separate from the server's mutex, so that video_server_port need not wait for a launch that is
// still trying ports.
std::mutex g_port_mutex;
std::optional<std::uint16_t> g_port;
std::atomic<std::uint32_t> g_range{0};  // 0: the default or QUORVANTA_VIDEO_PORT_RANGE

// The value of a hex digit in either case, or -1, which percent_decode takes as "not an escape".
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
    // An incomplete or malformed escape is copied as it stands: "%41%4" becomes "A%4".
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
    // The leading bits of the first byte give the length of the sequence. 0xE4 shifted right by 4
    // is 14, so three bytes. A stray continuation byte matches no case and yields 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses code points written longer than needed, surrogates and values above 0x10FFFF. The
    // bytes C0 AF decode to 0x2F, which fits in one byte, so they are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

std::string_view content_type(std::string_view path) {
  // The dot is looked for in the last path component alone, so one in a folder name does not
  // count. A name without a dot, or with its last dot in front like ".webm", gets the default
  // type.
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
  // One leading plus sign is accepted. The digit check below then refuses a second sign, blanks
  // and a minus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports values beyond 64 bits, so 18446744073709551616 gives nothing instead of a
  // wrapped number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The one usable byte range of the Range value, or nothing (the whole file is answered).
std::optional<std::pair<std::uint64_t, std::uint64_t>> usable_range(std::string_view value,
                                                                    std::uint64_t size) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view rest = value.substr(6);
  auto dash = rest.find('-');
  // A second dash means a list such as "0-1,5-9", which is answered with the whole file. So is the
  // suffix form "-500", because its start is empty and parse_u64 gives nothing.
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos)
    return std::nullopt;
  auto start = parse_u64(rest.substr(0, dash));
  if (!start) return std::nullopt;
  std::string_view second = rest.substr(dash + 1);
  std::uint64_t end;
  if (second.empty()) {
    // An empty file has no last byte, and size - 1 would wrap to the largest number.
    if (size == 0) return std::nullopt;
    end = size - 1;
  } else {
    auto e = parse_u64(second);
    if (!e) return std::nullopt;
    end = *e;
  }
  // Both ends are inclusive, and an end beyond the file is not cut down to it. For 1000 bytes,
  // "200-" gives 200 to 999, while "0-1000" gives nothing.
  if (end >= size || *start > end) return std::nullopt;
  return std::make_pair(*start, end);
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  // The comparison is exact and includes the port, so a request that reached this address through
  // another host name is refused, as is one with no Host header.
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

template <typename Message>
void add_cors(Message& res, std::string_view origin) {
  // The caller's origin is echoed when it is on the interface's list. Otherwise the header is left
  // out, and a browser keeps the answer from the page's scripts.
  if (!origin.empty()) {
    for (const auto& allowed : shell::interface_origins()) {
      if (allowed == origin) {
        res.set(http::field::access_control_allow_origin, origin);
        break;
      }
    }
  }
  // Set for any origin, since the answer differs by origin and a cache must not give one origin's
  // copy to another.
  res.set(http::field::vary,
          "origin, access-control-request-method, access-control-request-headers");
}

using Request = http::request<http::string_body>;

// Writes a small answer; gives false when the connection broke.
bool write_simple(tcp::socket& sock, const Request& req, http::status status, std::string body,
                  bool octet, std::string_view origin, bool keep_alive,
                  std::string_view allow = {}) {
  http::response<http::string_body> res{status, req.version()};
  if (octet) res.set(http::field::content_type, "application/octet-stream");
  if (!allow.empty()) res.set(http::field::allow, allow);
  add_cors(res, origin);
  bool head = req.method() == http::verb::head;
  res.body() = std::move(body);
  // Content-Length is computed from the body here, so this must come before the HEAD branch
  // empties it. A HEAD request for a missing file then still reports the 14 bytes of "File not
  // found".
  res.prepare_payload();
  if (head) {
    // The length of the dropped body stays.
    res.body().clear();
  }
  res.keep_alive(keep_alive);
  beast::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, res, ec);
  }
  return !ec;
}

// Answers one request of the /video/ route; false when the connection must close.
bool serve_video_file(tcp::socket& sock, const Request& req, const std::string& path,
                      const Server& server, std::string_view origin, bool keep_alive) {
  // The caller has already decoded the path once. This second pass turns a "%2F" that was sent as
  // "%252F" into "/". The checks below use the result, so they see the same text that is opened.
  std::string decoded = percent_decode(path);
  std::string file_path = valid_utf8(decoded) ? decoded : path;
  QLOG_INFO("Video request for: {}", file_path);

  std::error_code ec;
  // Resolves symbolic links and ".." but tolerates a missing tail, so an absent file inside the
  // folder reaches the 404 below instead of being refused here. An error leaves resolved_text
  // empty, which counts as outside.
  fs::path resolved = fs::weakly_canonical(fs::path(file_path), ec);
  std::string resolved_text = ec ? std::string() : resolved.string();
  const std::string& prefix = server.prefix;
  // The character after the prefix must be a slash. With the prefix "/c/previews", the path
  // "/c/previews-old/a.mp4" begins with the same text and is still outside.
  bool inside = fs::path(file_path).is_absolute() && !resolved_text.empty() &&
                (resolved_text == prefix || (resolved_text.size() > prefix.size() &&
                                             resolved_text.compare(0, prefix.size(), prefix) == 0 &&
                                             resolved_text[prefix.size()] == '/'));
  if (!inside) {
    QLOG_WARN("Access denied: path {} is outside allowed prefix {}", file_path, prefix);
    return write_simple(sock, req, http::status::forbidden, "Access denied", true, origin,
                        keep_alive);
  }
  // Applies to the text as requested, even when it resolves inside the folder. Two dots anywhere
  // are enough, so "a..b.mp4" is refused too.
  if (file_path.find("..") != std::string::npos) {
    QLOG_WARN("Directory traversal attempt blocked: {}", file_path);
    return write_simple(sock, req, http::status::forbidden, "Access denied", true, origin,
                        keep_alive);
  }
  struct stat st {};
  // A path that cannot be examined answers 404; one that exists but cannot be opened answers 500
  // below.
  if (::stat(resolved_text.c_str(), &st) != 0) {
    QLOG_ERROR("Video file not found: {}", file_path);
    return write_simple(sock, req, http::status::not_found, "File not found", true, origin,
                        keep_alive);
  }
  int fd = ::open(resolved_text.c_str(), O_RDONLY | O_CLOEXEC);
  int open_error = fd < 0 ? errno : 0;
  // Opening a directory for reading succeeds, so it has to be caught here. The fstat also
  // refreshes st from the opened file, which is where the size below comes from.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) open_error = EISDIR;
  if (open_error != 0) {
    if (fd >= 0) ::close(fd);
    std::string text = errno_text(open_error);
    QLOG_ERROR("Failed to read video file: {}", text);
    return write_simple(sock, req, http::status::internal_server_error,
                        fmt::format("Failed to read file: {}", text), true, origin, keep_alive);
  }
  // Closes the descriptor on each return from here on. It points at fd, so fd must keep its value
  // until then.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });

  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string_view type = content_type(file_path);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  auto it = req.find(http::field::range);
  // An unusable Range header is not an error: range stays empty and the whole file is sent with
  // 200.
  if (it != req.end()) range = usable_range(it->value(), size);

  // The body type is empty because the file is sent by hand after the header, so Content-Length
  // has to be set explicitly in both branches.
  http::response<http::empty_body> res;
  res.version(req.version());
  std::uint64_t first = 0, length = size;
  if (range) {
    first = range->first;
    // Both ends belong to the range: 200 to 999 is 800 bytes.
    length = range->second - range->first + 1;
    QLOG_INFO("Serving partial video: {} (range {}-{}/{}, {} bytes, {})", file_path, range->first,
              range->second, size, length, type);
    res.result(http::status::partial_content);
    res.set(http::field::content_type, type);
    res.set(http::field::content_length, std::to_string(length));
    res.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", range->first, range->second, size));
  } else {
    QLOG_INFO("Serving full video: {} ({} bytes, {})", file_path, size, type);
    res.result(http::status::ok);
    res.set(http::field::content_type, type);
    res.set(http::field::content_length, std::to_string(size));
  }
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-cache");
  add_cors(res, origin);
  res.keep_alive(keep_alive);
  beast::error_code wec;
  http::response_serializer<http::empty_body> sr{res};
  http::write_header(sock, sr, wec);
  if (wec) return false;
  // HEAD gets the same status and headers as GET, including the range ones, but no file data.
  if (req.method() == http::verb::head) return true;
  std::vector<char> buf(kChunk);
  std::uint64_t done = 0;
  while (done < length) {
    // The last step takes what is left: 100000 bytes go out as 65536 and then 34464.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
    // pread takes the offset with each call, so a range needs no seek beforehand.
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(first + done));
    if (n <= 0) {
      QLOG_ERROR("Failed to read video file: {}",
                 n < 0 ? errno_text(errno) : "unexpected end of file");
      return false;  // the length was promised: the connection must close
    }
    net::write(sock, net::buffer(buf.data(), static_cast<std::size_t>(n)), wec);
    if (wec) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

void serve_connection(std::shared_ptr<Server> server, tcp::socket sock) {
  timeval tv{kReadTimeoutSeconds, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Lives across the loop because a read may already take in bytes of the next request on the
  // connection. A buffer made per request would drop them.
  beast::flat_buffer buffer;
  for (;;) {
    if (server->stop) break;
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // Headers above 16 KiB or a body above 1 MiB make the read fail, which ends the connection
    // without an answer. A client that hangs up leaves the loop the same way.
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    beast::error_code ec;
    http::read(sock, buffer, parser, ec);
    if (ec) break;
    const Request& req = parser.get();
    bool keep_alive = req.keep_alive();
    std::string origin(req[http::field::origin]);
    // Checked before any routing, so that preflight requests are covered too. The refusal passes
    // no origin and closes the connection.
    if (!host_allowed(req[http::field::host], server->port)) {
      write_simple(sock, req, http::status::forbidden, "Access denied", true, {}, false);
      break;
    }
    bool ok;
    std::string_view target = req.target();
    // The query is cut off before the route is matched. Without a '?', find gives npos and the
    // whole target stays.
    target = target.substr(0, target.find('?'));
    // A preflight is answered with 200 for any path, but the permitted methods and headers are
    // named just for the interface's own origins.
    if (req.method() == http::verb::options) {
      http::response<http::string_body> res{http::status::ok, req.version()};
      add_cors(res, origin);
      bool known = false;
      for (const auto& allowed : shell::interface_origins()) known = known || allowed == origin;
      if (known) {
        res.set(http::field::access_control_allow_methods, "*");
        res.set(http::field::access_control_allow_headers, "*");
      }
      res.prepare_payload();
      res.keep_alive(keep_alive);
      http::write(sock, res, ec);
      ok = !ec;
    } else if (target.substr(0, 7) == "/video/" && target.size() > 7) {
      // What follows the route must decode to an absolute path: "/video/%2Ftmp%2Fa.mp4" asks for
      // "/tmp/a.mp4". serve_video_file refuses a relative one.
      std::string path = percent_decode(target.substr(7));
      if (!valid_utf8(path)) {
        ok = write_simple(sock, req, http::status::bad_request, "Invalid URL", false, origin,
                          keep_alive);
      } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        ok = write_simple(sock, req, http::status::method_not_allowed, "", false, origin,
                          keep_alive, "GET,HEAD");
      } else {
        ok = serve_video_file(sock, req, path, *server, origin, keep_alive);
      }
    } else {
      ok = write_simple(sock, req, http::status::not_found, "", false, origin, keep_alive);
    }
    if (!ok || !keep_alive) break;
  }
  beast::error_code ignored;
  // Ends the sending side first, so the client sees a regular end of stream after the last answer.
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

void clear_slots(const std::shared_ptr<Server>& server) {
  {
    std::lock_guard lock(g_server_mutex);
    // After a shutdown and a new launch the slot belongs to another server, which a late failure
    // of the old one must not remove.
    if (g_server == server)
      g_server.reset();
    else
      return;
  }
  std::lock_guard lock(g_port_mutex);
  g_port.reset();
}

void run_video_server(std::shared_ptr<Server> server) {
  // A destructor reports the departure, so each return below is covered. A path that missed it
  // would leave shutdown_video_server waiting for ever.
  struct Leaving {
    Server& s;
    ~Leaving() {
      std::lock_guard lock(s.left_mutex);
      s.left = true;
      s.left_changed.notify_all();
    }
  } leaving{*server};
  int fd = server->acceptor.native_handle();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 200 ms at a time, because a blocking accept would not notice the stop flag
    // until somebody connected.
    int r = ::poll(&p, 1, 200);
    // Tested before the poll result, so a connection that arrives together with the stop is not
    // accepted.
    if (server->stop) {
      QLOG_INFO("Video server shutting down");
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    beast::error_code ec;
    if (r < 0) ec = beast::error_code(errno, beast::system_category());
    if (r == 0) continue;
    tcp::socket sock{server->ioc};
    if (!ec) server->acceptor.accept(sock, ec);
    // These conditions can pass, so the server carries on. The pause matters because a waiting
    // connection keeps the socket readable, and without it the loop would spin while descriptors
    // are short.
    if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
        ec == net::error::no_buffer_space) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Any other error ends this server. Clearing the slots first lets a later launch start a new
    // one instead of returning a dead port.
    if (ec) {
      QLOG_ERROR("Video server error: {}", ec.message());
      clear_slots(server);
      return;
    }
    // The thread owns the socket and a share of the Server. Nobody joins it; it looks at the stop
    // flag before each further request.
    std::thread(serve_connection, server, std::move(sock)).detach();
  }
}

}  // namespace

void set_video_server_port_range(std::uint16_t first, std::uint16_t last) {
  // Both ports share one atomic word, so a launch cannot see a new first port with an old last
  // one. 9000 and 9010 are stored as 9000 * 65536 + 9010 = 589833010.
  g_range = (static_cast<std::uint32_t>(first) << 16) | last;
}

std::uint16_t launch_video_server() {
  std::lock_guard lock(g_server_mutex);
  if (g_server) {
    QLOG_INFO("Video server already running on port {}", g_server->port);
    return g_server->port;
  }
  auto dir = paths::video_previews_dir();
  if (!dir) throw VideoServerError("Failed to get cache directory");
  std::error_code ec;
  // Resolved the same way as the requested paths, since serve_video_file compares the two as text.
  // A cache folder reached through a symbolic link would otherwise match nothing. The loop below
  // drops trailing slashes because that comparison expects the slash right after the prefix.
  fs::path resolved = fs::weakly_canonical(*dir, ec);
  std::string prefix = (ec ? dir->lexically_normal() : resolved).string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  QLOG_INFO("Video server allowed prefix: {}", prefix);

  auto server = std::make_shared<Server>();
  server->prefix = prefix;
  std::uint32_t range = g_range;
  // A range set by set_video_server_port_range comes first, then the environment variable, then
  // 14280 to 14300.
  if (range == 0) {
    auto env = parse_port_range(std::getenv("QUORVANTA_VIDEO_PORT_RANGE"));
    range = env ? (static_cast<std::uint32_t>(env->first) << 16) | env->second
                : (14280u << 16) | 14300u;
  }
  unsigned first = range >> 16, last = range & 0xFFFF;
  bool bound = false;
  // The counter is wider than a port number: with a last port of 65535, a 16-bit one would wrap to
  // 0 and the loop would not end.
  for (unsigned port = first; port <= last && !bound; ++port) {
    beast::error_code bec;
    // Each try has its own acceptor, so one that failed half-way closes itself when the pass ends.
    // A failure in any step moves on to the next port.
    tcp::acceptor acceptor{server->ioc};
    tcp::endpoint ep{net::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)};
    acceptor.open(ep.protocol(), bec);
    // Lets the port be bound again while old connections of an earlier server are still winding
    // down.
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
  server->thread = std::thread(run_video_server, server);
  // Detached at once, since destroying a std::thread that is still joinable ends the program.
  server->thread.detach();
  // The server's lock is still held, so an acceptor thread that fails immediately waits in
  // clear_slots until both slots are filled, and then empties them.
  g_server = server;
  {
    std::lock_guard port_lock(g_port_mutex);
    g_port = server->port;
  }
  QLOG_INFO("Video server started successfully on port {}", server->port);
  return server->port;
}

std::optional<std::uint16_t> video_server_port() {
  std::lock_guard lock(g_port_mutex);
  return g_port;
}

void shutdown_video_server() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(g_server_mutex);
    // The pointer is taken out and both locks are released before the wait below. The acceptor
    // thread may be inside clear_slots, which needs the same locks.
    server = std::move(g_server);
    g_server.reset();
  }
  {
    std::lock_guard lock(g_port_mutex);
    g_port.reset();
  }
  if (!server) return;
  // Connection threads are not waited for; a transfer under way may still finish after this
  // function returns.
  server->stop = true;
  // The acceptor thread notices within one poll period, however late it is scheduled.
  {
    std::unique_lock lock(server->left_mutex);
    server->left_changed.wait(lock, [&] { return server->left; });
  }
  beast::error_code ignored;
  server->acceptor.close(ignored);
}

// Deletes in two passes over one list sorted by age: first the files older than a day, then, if
// the rest is still too large, the oldest remaining ones. A file that cannot be removed is logged
// and skipped.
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
      // stat follows links, so a link to a regular file qualifies, but lstat then replaces size
      // and time with the link's own, because unlink removes the link and not its target.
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
  // Oldest first, which is the order the size pass deletes in. Files with equal times keep the
  // order of the listing.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  constexpr std::int64_t kMaxAge = 86400;
  // 500 and 400 times 1048576 bytes. The gap between them keeps the next few files from setting
  // off another round straight away.
  constexpr std::uint64_t kUpper = 524288000, kTarget = 419430400;
  for (const auto& c : candidates) {
    // A time in the future gives no usable age, so such a file does not expire here. Being last in
    // the order, it can still go in the size pass.
    if (c.mtime > now) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.mtime).count();
    // The age is in whole seconds, so a file goes from 86401 seconds on.
    if (age <= kMaxAge) continue;
    // A video still being sent may be unlinked as well: its open descriptor keeps the data
    // readable until it is closed.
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
  // total already excludes what the first pass removed. With 520 MB left in files of 50 MB, three
  // go (470, 420, 370) and the loop stops below 400.
  if (total > kUpper) {
    for (const auto& c : candidates) {
      if (total <= kTarget) break;
      struct stat st {};
      // The list still names the files that the first pass deleted. Skipping them here avoids a
      // false warning and subtracting their size twice.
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
