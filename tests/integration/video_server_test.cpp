// The video-preview server over real loopback sockets, driven by curl; and the start-up
// pruning of the preview folder on sparse files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "integration/peer_support.hpp"
#include "services/local_servers/port_manager.hpp"
#include "services/local_servers/video_server.hpp"
#include "shell/interface_origin.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// Checks a local HTTP server that hands out preview videos, and the clean-up of the folder they
// lie in. The server tests share one fixture, which fills a temporary cache folder, launches the
// server once inside the test process and keeps its port in static members, so what one test
// leaves behind is seen by the next. url() turns a file path into a quoted address, curl() fetches
// it through the shell and reads the answer back from two files, and small helpers compare the
// header text. The clean-up test needs no server: it works in a cache folder of its own with files
// of chosen size and age.
struct CurlResult {
  std::string headers;
  std::string body;
};

// Runs curl with the arguments; the answer's header block and body.
CurlResult curl(const std::string& args, const peers::TempDir& tmp) {
  // Numbers the output files of each call. The parallel test runs curl() from 16 threads at once,
  // and a shared file name would mix their answers.
  static std::atomic<int> n{0};
  int id = n++;
  fs::path h = tmp / fmt::format("h{}", id), b = tmp / fmt::format("b{}", id);
  // The arguments reach the shell as they are, so callers must quote addresses and header values
  // themselves. The time limit turns a hanging server into a failed check instead of a stuck test.
  std::string cmd =
      fmt::format("curl -s --max-time 20 -D '{}' -o '{}' {}", h.string(), b.string(), args);
  int rc = std::system(cmd.c_str());
  (void)rc;
  return {peers::read_file(h), peers::read_file(b)};
}

std::string status_line(const CurlResult& r) {
  // With no '\r' in the text, find() gives npos and the whole string comes back, so an empty
  // answer fails the comparison instead of throwing.
  return r.headers.substr(0, r.headers.find('\r'));
}

// The line end is part of the match, so "Content-Length: 10" is not found in "Content-Length:
// 1000". Upper and lower case must agree as well.
bool has_header(const CurlResult& r, const std::string& line) {
  return r.headers.find(line + "\r\n") != std::string::npos;
}

// A slash becomes %2F, so a whole absolute path travels as one segment after /video/. A percent
// sign becomes %25, which lets a test send text that is itself percent-encoded. The unsigned char
// keeps bytes above 127 in the range isalnum() accepts.
std::string percent_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The state is static because the set-up runs once for the suite. port stays 0 when the set-up
// returns before the launch, and the first check of each test catches that.
class VideoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new peers::TempDir();
    ::setenv("XDG_CACHE_HOME", (tmp->path() / "cache").c_str(), 1);
    dir = tmp->path() / "cache" / "quorvanta" / "video_previews";
    fs::create_directories(dir);
    std::string data;
    // The letters repeat every 26 bytes, so a byte shows its offset within a cycle: offset 100
    // holds 'w', as 100 % 26 is 22. The first ten are "abcdefghij", which the HEAD check searches
    // for.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    peers::write_file(dir / "a.mp4", data);
    peers::write_file(dir / "clip.MOV", "mov");
    peers::write_file(dir / "clip.ogv", "ogv");
    // The file exists inside the folder, so the 403 expected for it can only come from the two
    // dots in its name.
    peers::write_file(dir / "clip..mp4", "x");
    // Stored under the decoded name: %41 is 'A', so a request for "%41.webm" finds this file only
    // after the second decoding.
    peers::write_file(dir / "A.webm", "webm");
    fs::create_directories(dir / "sub");
    // Its path begins with the same text as the "quorvanta" folder. A comparison of prefixes that
    // ignored the separator would take it for a file inside.
    fs::create_directories(tmp->path() / "cache" / "quorvanta-old");
    peers::write_file(tmp->path() / "cache" / "quorvanta-old" / "x.mp4", "old");
    peers::write_file(tmp->path() / "secret.mp4", "secret");
    // The link's own path lies in the folder but its target does not, so the refusal must follow
    // from the resolved path.
    fs::create_symlink(tmp->path() / "secret.mp4", dir / "link.mp4");
    // The cross-origin test builds its accepted origins with this same number.
    shell::set_interface_port(4242);

    // The first port of the range is held by another program.
    base = peers::free_loopback_block(3);
    holder = new peers::PortHolder(base);
    ASSERT_TRUE(holder->ok());
    runtime = new base::Runtime(2, 4);
    // A range of one port, the held one, leaves nothing to choose, so the launch has to throw and
    // no port may be recorded.
    services::set_video_server_port_range(base, base);
    try {
      services::launch_video_server(*runtime);
      ADD_FAILURE() << "launched on a taken port";
    } catch (const services::VideoServerError& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("No available port found in range {}-{}", base, base));
    }
    EXPECT_EQ(services::video_server_port(), std::nullopt);
    // The range now covers three ports. The first is still held, so the launch must move on to
    // base + 1, which also shows that the failed attempt does not block a later one.
    services::set_video_server_port_range(base, base + 2);
    port = services::launch_video_server(*runtime);
    EXPECT_EQ(port, base + 1);
  }
  static void TearDownTestSuite() {
    // The server was launched on the runtime, so it is shut down before the runtime is deleted.
    services::shutdown_video_server();
    delete runtime;
    delete holder;
    delete tmp;
  }

  std::string url(const fs::path& file) const {
    return fmt::format("'http://127.0.0.1:{}/video/{}'", port, percent_encode(file.string()));
  }

  static inline peers::TempDir* tmp = nullptr;
  static inline fs::path dir;
  static inline std::uint16_t base = 0;
  static inline std::uint16_t port = 0;
  static inline peers::PortHolder* holder = nullptr;
  static inline base::Runtime* runtime = nullptr;
};

TEST_F(VideoServerTest, ServesFullFileAndRanges) {
  ASSERT_NE(port, 0);
  // A second launch gives back the port already in use.
  EXPECT_EQ(services::launch_video_server(*runtime), port);
  EXPECT_EQ(services::video_server_port(), port);

  auto full = curl(url(dir / "a.mp4"), *tmp);
  EXPECT_EQ(status_line(full), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_header(full, "Content-Type: video/mp4"));
  EXPECT_TRUE(has_header(full, "Content-Length: 1000"));
  EXPECT_TRUE(has_header(full, "Accept-Ranges: bytes"));
  EXPECT_TRUE(has_header(full, "Cache-Control: no-cache"));
  EXPECT_EQ(full.body.size(), 1000u);

  struct Case {
    const char* range;
    const char* content_range;  // nullptr: whole file with 200
    std::size_t length;
  };
  // Both ends of a range count, so 100-199 is 100 bytes, and the last valid offset of 1000 bytes
  // is 999. An end of 1000, a reversed range, a suffix, a list, a capital B or a space after the
  // equals sign makes the server ignore the header and send the whole file with 200, not an error.
  const Case cases[] = {
      {"bytes=0-", "bytes 0-999/1000", 1000},
      {"bytes=100-199", "bytes 100-199/1000", 100},
      {"bytes=999-999", "bytes 999-999/1000", 1},
      {"bytes=+5-+9", "bytes 5-9/1000", 5},
      {"bytes=-100", nullptr, 1000},
      {"bytes=900-1000", nullptr, 1000},
      {"bytes=500-400", nullptr, 1000},
      {"bytes=0-99,200-299", nullptr, 1000},
      {"Bytes=0-99", nullptr, 1000},
      {"bytes= 0-99", nullptr, 1000},
  };
  for (const auto& c : cases) {
    auto r = curl(fmt::format("-H 'Range: {}' {}", c.range, url(dir / "a.mp4")), *tmp);
    if (c.content_range) {
      EXPECT_EQ(status_line(r), "HTTP/1.1 206 Partial Content") << c.range;
      EXPECT_TRUE(has_header(r, fmt::format("Content-Range: {}", c.content_range))) << c.range;
    } else {
      EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << c.range;
    }
    EXPECT_EQ(r.body.size(), c.length) << c.range;
  }
  // The table checks only lengths; this compares the bytes, so a slice of the right size from the
  // wrong offset fails.
  auto slice = curl(fmt::format("-H 'Range: bytes=100-199' {}", url(dir / "a.mp4")), *tmp);
  EXPECT_EQ(slice.body, full.body.substr(100, 100));

  auto head = curl(fmt::format("-I -H 'Range: bytes=0-9' {}", url(dir / "a.mp4")), *tmp);
  EXPECT_EQ(status_line(head), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(has_header(head, "Content-Length: 10"));
  // curl -I writes the header block as its output: no byte of the file may follow it.
  EXPECT_EQ(head.body.find("abcdefghij"), std::string::npos);

  EXPECT_TRUE(has_header(curl(url(dir / "clip.MOV"), *tmp), "Content-Type: video/mp4"));
  EXPECT_TRUE(has_header(curl(url(dir / "clip.ogv"), *tmp), "Content-Type: video/ogg"));
  // %41 inside the file name is decoded once more.
  auto twice = curl(fmt::format("'http://127.0.0.1:{}/video/{}'", port,
                                percent_encode((dir / "%41.webm").string())),
                    *tmp);
  EXPECT_EQ(twice.body, "webm");
}

TEST_F(VideoServerTest, RefusesWhatLiesOutsideAndAnswersErrors) {
  ASSERT_NE(port, 0);
  struct Case {
    std::string args;
    std::string status;
    std::string body;
  };
  auto p = fmt::format("http://127.0.0.1:{}", port);
  // --path-as-is keeps curl from resolving the dots before sending. Three steps up from
  // video_previews reach the folder of secret.mp4. %252E becomes %2E after one decoding and a dot
  // after the second. sub/../a.mp4 leads back to a served file and is refused all the same. In the
  // Host case the file and port are right, so the host name alone causes the 403.
  const std::vector<Case> cases = {
      {fmt::format("'{}/video/%2Fetc%2Fhosts'", p), "HTTP/1.1 403 Forbidden", "Access denied"},
      {url(tmp->path() / "cache" / "quorvanta-old" / "x.mp4"), "HTTP/1.1 403 Forbidden",
       "Access denied"},
      {url(dir / "link.mp4"), "HTTP/1.1 403 Forbidden", "Access denied"},
      {url(dir / "clip..mp4"), "HTTP/1.1 403 Forbidden", "Access denied"},
      {url(dir / "sub" / ".." / "a.mp4"), "HTTP/1.1 403 Forbidden", "Access denied"},
      {fmt::format("--path-as-is '{}/video/{}/../../../secret.mp4'", p, dir.string()),
       "HTTP/1.1 403 Forbidden", "Access denied"},
      {fmt::format("--path-as-is '{}/video/{}/%2E%2E/%2E%2E/%2E%2E/secret.mp4'", p, dir.string()),
       "HTTP/1.1 403 Forbidden", "Access denied"},
      {fmt::format("--path-as-is '{}/video/{}/%252E%252E/a.mp4'", p, dir.string()),
       "HTTP/1.1 403 Forbidden", "Access denied"},
      {url(dir / "missing.mp4"), "HTTP/1.1 404 Not Found", "File not found"},
      {url(dir / "sub"), "HTTP/1.1 500 Internal Server Error",
       "Failed to read file: Is a directory"},
      {fmt::format("'{}/other'", p), "HTTP/1.1 404 Not Found", ""},
      {fmt::format("-X POST {}", url(dir / "a.mp4")), "HTTP/1.1 405 Method Not Allowed", ""},
      {fmt::format("-H 'Host: evil.example:{}' {}", port, url(dir / "a.mp4")),
       "HTTP/1.1 403 Forbidden", "Access denied"},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args, *tmp);
    EXPECT_EQ(status_line(r), c.status) << c.args;
    EXPECT_EQ(r.body, c.body) << c.args;
  }
  auto missing = curl(url(dir / "missing.mp4"), *tmp);
  EXPECT_TRUE(has_header(missing, "Content-Type: application/octet-stream"));
}

TEST_F(VideoServerTest, CrossOriginAnswersOnlyTheInterface) {
  ASSERT_NE(port, 0);
  auto p = fmt::format("http://127.0.0.1:{}", port);
  // No file stands behind this path: the OPTIONS request is answered before any lookup matters.
  auto own =
      curl(fmt::format("-X OPTIONS -H 'Origin: http://127.0.0.1:4242' '{}/anything'", p), *tmp);
  EXPECT_EQ(status_line(own), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_header(own, "Access-Control-Allow-Origin: http://127.0.0.1:4242"));
  EXPECT_TRUE(has_header(own, "Access-Control-Allow-Methods: *"));
  // The allowed origin changes with the request, so a cache has to be told that answers differ.
  EXPECT_NE(own.headers.find("Vary: "), std::string::npos);
  // A foreign origin still gets the file; without the allow header, the browser keeps it from the
  // page's scripts.
  auto foreign = curl(fmt::format("-H 'Origin: http://evil.example' {}", url(dir / "a.mp4")), *tmp);
  EXPECT_EQ(status_line(foreign), "HTTP/1.1 200 OK");
  EXPECT_EQ(foreign.headers.find("Access-Control-Allow-Origin"), std::string::npos);
  auto local = curl(fmt::format("-H 'Origin: http://localhost:4242' {}", url(dir / "a.mp4")), *tmp);
  EXPECT_TRUE(has_header(local, "Access-Control-Allow-Origin: http://localhost:4242"));
}

TEST_F(VideoServerTest, ParallelRangesOfALargeSparseFileStayIntact) {
  ASSERT_NE(port, 0);
  fs::path big = dir / "big.mp4";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
    // The marks lie 64 MiB apart, each shifted by 12345 bytes so that no slice starts on a block
    // boundary: mark 1 is at 67121209. The last slice, 1 MiB long, still ends well before 1 GiB.
    for (int i = 0; i < 16; ++i) {
      std::string mark = fmt::format("slice-{:02}", i);
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), (static_cast<off_t>(i) << 26) + 12345),
                static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);
  }
  std::vector<std::future<CurlResult>> parts;
  for (int i = 0; i < 16; ++i) {
    auto start = (static_cast<long long>(i) << 26) + 12345;
    // launch::async forces real threads; a deferred call would run inside get() and the requests
    // would follow one another.
    parts.push_back(std::async(std::launch::async, [this, start] {
      return curl(fmt::format("-H 'Range: bytes={}-{}' {}", start, start + (1 << 20) - 1,
                              url(dir / "big.mp4")),
                  *tmp);
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = parts[i].get();
    ASSERT_EQ(r.body.size(), 1u << 20) << i;
    EXPECT_EQ(r.body.substr(0, 8), fmt::format("slice-{:02}", i));
    // Holes in a sparse file read as zeros, so after the eight-byte mark any other byte belongs to
    // a different slice or is damage.
    EXPECT_EQ(r.body.find_first_not_of('\0', 8), std::string::npos);
  }
  fs::remove(big);
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A connection to 127.0.0.1:port that sends nothing; -1 when it cannot be made.
int idle_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST_F(VideoServerTest, IdleConnectionsAreCappedAndServedOnTheRuntime) {
  ASSERT_NE(port, 0);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Client and server ends are both in this process, so 1000 connections take about 2000
  // descriptors. The soft limit can only be raised up to the hard one.
  if (files.rlim_cur < 2500) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2500);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Counted after the launch, so the runtime's own threads are already included.
  const std::size_t threads_before = thread_count();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = idle_connection(port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GE(idle.size(), 900u);
  // No thread per connection; one over the cap is refused with an answer, not left hanging.
  EXPECT_LE(thread_count(), threads_before + 2);
  auto refused = curl(url(dir / "a.mp4"), *tmp);
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  for (int fd : idle) ::close(fd);

  // The idle connections end and the server serves again (bounded wait).
  CurlResult served;
  // At most 5 seconds of sleep, 100 times 50 ms, plus the time of the requests.
  for (int i = 0; i < 100; ++i) {
    served = curl(url(dir / "a.mp4"), *tmp);
    if (status_line(served) == "HTTP/1.1 200 OK") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
  EXPECT_EQ(served.body.size(), 1000u);
}

// Sets a file's modification time to now - age seconds.
void age_file(const fs::path& p, long long age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The first entry is the access time, the second the modification time. A negative age gives a
  // time in the future.
  timespec times[2] = {now, {now.tv_sec - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The size is set without writing data, so hundreds of MiB take almost no disk space. The ageing
// comes last because ftruncate() renews the modification time.
void sparse(const fs::path& p, long long size, long long age) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  age_file(p, age);
}

TEST(VideoPreviewCleanup, RemovesExpiredThenOldestOverTheLimit) {
  peers::TempDir home;
  // Copied into a string at once, because setenv() may invalidate the pointer getenv() returned.
  std::string old_cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  ::setenv("XDG_CACHE_HOME", (home.path() / "c").c_str(), 1);
  EXPECT_NO_THROW(services::cleanup_video_previews());  // no folder: nothing to do
  fs::path d = home.path() / "c" / "quorvanta" / "video_previews";
  fs::create_directories(d / "sub");
  constexpr long long MiB = 1 << 20;
  sparse(d / "edge.mp4", 1, 86400 - 2);  // not expired (a little slack for the clock)
  sparse(d / "expired.mp4", 1, 86401 + 5);
  // Both too old and, at 900 MiB, over the limit by itself. If it were counted in the total, the
  // second clean-up would remove the young files too.
  sparse(d / "sub" / "huge.mp4", 900 * MiB, 90000);  // sub-folders are never touched
  services::cleanup_video_previews();
  EXPECT_TRUE(fs::exists(d / "edge.mp4"));
  EXPECT_FALSE(fs::exists(d / "expired.mp4"));
  EXPECT_TRUE(fs::exists(d / "sub" / "huge.mp4"));

  // 600 MiB of young files: the oldest go until at most 400 MiB remain.
  for (int i = 0; i < 6; ++i) sparse(d / fmt::format("p{}.mp4", i), 100 * MiB, 1000 - i * 100);
  fs::remove(d / "edge.mp4");
  // Empty, so it adds nothing to the total; its time an hour ahead must not be taken for an
  // expired one.
  sparse(d / "future.mp4", 0, -3600);
  // p0 is the oldest at 1000 seconds, p5 the youngest at 500. Removing p0 leaves 500 MiB and
  // removing p1 leaves exactly 400, which is allowed, so p2 stays.
  services::cleanup_video_previews();
  EXPECT_FALSE(fs::exists(d / "p0.mp4"));
  EXPECT_FALSE(fs::exists(d / "p1.mp4"));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(fs::exists(d / fmt::format("p{}.mp4", i))) << i;
  EXPECT_TRUE(fs::exists(d / "future.mp4"));
  ::setenv("XDG_CACHE_HOME", old_cache.c_str(), 1);
}

}  // namespace
}  // namespace quorvanta
