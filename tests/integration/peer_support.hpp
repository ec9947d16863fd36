#pragma once
// Helpers for tests that talk to real peers: loopback ports, temporary folders, child
// processes, and two small in-process servers (one that never answers, one that records).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvanta::peers {

// A TCP port on 127.0.0.1 that was free a moment ago. It lies outside the kernel's ephemeral
// range, and no other test program is handed it while this process lives.
std::uint16_t free_loopback_port();
// The first of `n` consecutive such ports.
std::uint16_t free_loopback_block(unsigned n);
// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// Holds a port with a listening socket, as another program would.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // HOME and the XDG folders pointed inside this folder, for a child's environment.
  std::map<std::string, std::string> home_env() const;

 private:
  std::filesystem::path path_;
};

// A TempDir whose home_env() is set in this process while the object lives; the previous
// values come back on destruction.
class ScopedHome : public TempDir {
 public:
  ScopedHome();
  ~ScopedHome();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets (or, with nullptr, removes) an environment variable while the object lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes text to a file, replacing it.
void write_file(const std::filesystem::path& path, std::string_view text);
// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The configuration of a real InfluxDB 1.x server on 127.0.0.1 with its files under root.
std::string influxd_config(const std::filesystem::path& root, std::uint16_t http_port,
                           std::uint16_t rpc_port, bool auth,
                           const std::string& monitor_interval = {});

// A program started in its own process group; stopped (TERM, then KILL) on destruction.
class ChildProcess {
 public:
  // args[0] is the program path. env entries are set over the current environment. Standard
  // output and error go to log_file (appended) or are discarded when it is empty.
  ChildProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
               std::filesystem::path log_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits until 127.0.0.1:port accepts; throws std::runtime_error (with the log's end) when
  // the process ends first or the limit passes.
  void wait_for_port(std::uint16_t port,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for the process to end on its own; the exit status, or nothing at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Terminates the process group and reaps the process.
  void stop();
  std::string log_text() const { return read_file(log_file_); }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_file_;
  std::string program_;
};

// A listener on 127.0.0.1 that completes TCP handshakes (through the kernel's backlog) and
// never reads or answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1 whose queue of completed handshakes is full and never drained: a new
// connection attempt gets no answer at all (its SYN is dropped) until the caller gives up.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A proxy on 127.0.0.1 in front of another loopback port that holds every request: it reads the
// request whole, waits `hold`, and forwards it (one request per connection, "Connection: close")
// only when the client is still connected; the answer is passed back as it comes. A request
// whose client closes the connection during the hold is abandoned and never forwarded.
class SlowProxy {
 public:
  SlowProxy(std::uint16_t upstream, std::chrono::milliseconds hold);
  ~SlowProxy();
  SlowProxy(const SlowProxy&) = delete;
  SlowProxy& operator=(const SlowProxy&) = delete;

  std::uint16_t port() const { return port_; }
  int received() const { return received_; }
  int forwarded() const { return forwarded_; }
  int abandoned() const { return abandoned_; }
  int open_connections() const { return open_; }
  // Bounded waits for the counts; false when the limit passes first.
  bool wait_abandoned(int count, std::chrono::milliseconds limit) const;
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  void serve();
  void handle(int client);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t upstream_;
  std::chrono::milliseconds hold_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::atomic<int> forwarded_{0};
  std::atomic<int> abandoned_{0};
  std::atomic<int> open_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// One HTTP/1.1 request as received.
struct RecordedRequest {
  std::string request_line;                                  // "GET /x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;                                          // by Content-Length

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// An HTTP server on 127.0.0.1 that records each request and answers every one with the same
// raw response (or the n-th request with the n-th of several, the last one repeated), then
// closes the connection. Also usable as a plain-HTTP proxy.
class RecordingHttpPeer {
 public:
  explicit RecordingHttpPeer(
      std::string raw_response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  explicit RecordingHttpPeer(std::vector<std::string> raw_responses);
  ~RecordingHttpPeer();
  RecordingHttpPeer(const RecordingHttpPeer&) = delete;
  RecordingHttpPeer& operator=(const RecordingHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int client);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::string> responses_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace quorvanta::peers
