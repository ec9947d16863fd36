/*
 * Gives integration tests their surroundings on loopback: reserved ports, throwaway directories
 * and environment variables, child programs, and small in-process peers that stall, record or
 * delay. A test usually picks a port, writes a configuration into a temporary directory, starts a
 * program on that port and waits until it accepts. Cleanup hangs on destructors, which restore
 * variables, delete directories, kill process groups and join threads. The threaded peers poll in
 * short steps and watch a stopping flag, so their destructors can join the threads before closing
 * the listening socket.
 */
#include "integration/peer_support.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "services/local_servers/port_manager.hpp"
#include "unit/utils/wait_until.hpp"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace quorvanta::peers {
namespace {

// Throws with the text of the current errno, so it suits only a system call that has just failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Port and address go in network byte order. Port 0 asks the kernel to choose a port at bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to 127.0.0.1 on an ephemeral port; returns the descriptor and the port.
std::pair<int, std::uint16_t> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fail("bind");
  }
  socklen_t length = sizeof address;
  // The bind was to port 0, so the port the kernel chose can only be learned by asking the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("getsockname");
  }
  return {fd, ntohs(address.sin_port)};
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps the end of the text, where a program's last messages stand: of 5000 bytes, the default
// count leaves bytes 3000 to 4999.
std::string tail(const std::string& text, std::size_t count = 2000) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

}  // namespace

namespace {

// True when a listening socket could take 127.0.0.1:port just now, even one without
// SO_REUSEADDR: a port that earlier connections left in TIME_WAIT is not taken.
bool can_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The ports handed out come from outside the kernel's ephemeral range, so that no outgoing
// connection of a busy machine takes one between its choice and its use. Test programs run side
// by side, so each port is also reserved for the life of the process that chose it: a
// write lock on the byte of that number in one shared file, which the kernel drops when the
// process ends.
class PortReservations {
 public:
  PortReservations() : pick_(std::random_device{}()) {
    // These bounds stand in when the kernel's range file cannot be opened.
    unsigned low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
    // Takes the side of the ephemeral range that has room. A low bound of 32768 gives ports 10000
    // to 32767; a range of 1024 to 60999 leaves too little below it, so ports 61000 to 65535 are
    // used.
    if (low >= 15000) {
      first_ = 10000;
      last_ = low - 1;
    } else {
      first_ = high + 1;
      last_ = 65535;
    }
    const auto path = std::filesystem::temp_directory_path() / "quorvanta-test-ports.lock";
    // Kept open for the life of the process: closing it would drop every lock.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("open " + path.string());
  }

  // Draws random bases until a block of n consecutive ports passes three checks: outside the
  // program's default range, reserved by this process, and free to listen on.
  std::uint16_t block(unsigned n) {
    std::lock_guard lock(mutex_);
    // The highest base still lets the block end at last_: with last_ 32767 and n 3 it is 32765.
    std::uniform_int_distribution<unsigned> bases(first_, last_ + 1 - n);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const unsigned base = bases(pick_);
      // The reservation comes before the listening probe, so two test processes never probe the
      // same port at once and make each other's bind fail. A block that is reserved but fails the
      // probe stays reserved, and later draws pass over it.
      if (in_program_range(base, n) || !reserve(base, n)) continue;
      bool all = true;
      for (unsigned i = 0; i < n && all; ++i)
        all = can_listen(static_cast<std::uint16_t>(base + i));
      if (all) return static_cast<std::uint16_t>(base);
    }
    throw std::runtime_error("no block of " + std::to_string(n) + " free loopback ports");
  }

 private:
  // A program started without QUORVANTA_PORT_RANGE and QUORVANTA_VIDEO_PORT_RANGE (the
  // browser tests, the benchmarks' smoke runs) binds ports of its default range, which no
  // test's peer may be given: a peer there would answer for the program's server, or the
  // program for the peer.
  static bool in_program_range(unsigned base, unsigned n) {
    const services::PortManagerOptions defaults;
    // Two ranges overlap when each starts no later than the other ends. Ports 100 to 102 touch a
    // range of 102 to 110, since 100 <= 110 and 102 >= 102.
    return base <= defaults.range_last && base + n - 1 >= defaults.range_first;
  }

  // Takes the lock on ports base..base+n-1; false when another process or an earlier call of
  // this one holds any of them.
  bool reserve(unsigned base, unsigned n) {
    // The kernel never refuses a process a lock it already holds itself, so earlier calls of this
    // process have to be checked here.
    for (unsigned i = 0; i < n; ++i)
      if (taken_[base + i]) return false;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    // Byte number equals port number: base 20000 with n 3 locks bytes 20000 to 20002. A lock may
    // lie beyond the end of the file, so nothing has to be written to it.
    range.l_start = static_cast<off_t>(base);
    range.l_len = static_cast<off_t>(n);
    // F_SETLK does not wait; a byte locked by another process makes it fail at once, and block()
    // draws again.
    if (::fcntl(fd_, F_SETLK, &range) != 0) return false;
    for (unsigned i = 0; i < n; ++i) taken_[base + i] = true;
    return true;
  }

  // Held through the whole of block(); it guards pick_ and taken_.
  std::mutex mutex_;
  std::mt19937 pick_;
  unsigned first_ = 0, last_ = 0;
  int fd_ = -1;
  // Indexed by port number. Entries are set and not cleared, so a port is handed out at most once
  // per process.
  std::vector<bool> taken_ = std::vector<bool>(65536, false);
};

// The instance is built on first use, and the language makes that safe when several threads come
// first together.
PortReservations& reservations() {
  static PortReservations* instance = new PortReservations();  // lives until the process ends
  return *instance;
}

}  // namespace

// The port is reserved among test programs but not bound; the caller or its child program still
// has to bind it.
std::uint16_t free_loopback_port() {
  return reservations().block(1);
}

// Returns the first port of the block; the others follow it directly, up to the returned port plus
// n - 1.
std::uint16_t free_loopback_block(unsigned n) {
  return reservations().block(n);
}

// Does not throw on failure: ok_ becomes true only when both bind and listen succeed.
PortHolder::PortHolder(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address = loopback(port);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 4) == 0;
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes a real connection and drops it at once, so the server on that port sees a client that
// sends nothing.
bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// ---- files -------------------------------------------------------------------------------

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvanta-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, which is why the pattern is a writable string
  // and holds the final path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps remove_all from throwing for a file system error inside
  // a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Also creates the directories it names, so the map can go straight to a child program. Calling it
// again finds them in place and returns the same values.
std::map<std::string, std::string> TempDir::home_env() const {
  const std::filesystem::path home = path_ / "home";
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
  };
  for (const auto& [key, value] : env) std::filesystem::create_directories(value);
  // The XDG rules want the runtime directory open to its owner alone.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return env;
}

ScopedHome::ScopedHome() {
  for (const auto& [key, value] : home_env()) {
    const char* old = std::getenv(key.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A
    // variable that was not set is kept as nullopt, so the destructor unsets it instead of leaving
    // it empty.
    saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

ScopedHome::~ScopedHome() {
  for (const auto& [key, value] : saved_) {
    if (value)
      ::setenv(key.c_str(), value->c_str(), 1);
    else
      ::unsetenv(key.c_str());
  }
}

// A null value removes the variable for the life of the object. The change is process-wide, and a
// ChildProcess started meanwhile inherits it.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::string influxd_config(const std::filesystem::path& root, std::uint16_t http_port,
                           std::uint16_t rpc_port, bool auth, const std::string& monitor_interval) {
  // An empty monitor_interval switches the monitor store off; "1s" yields store-enabled = true
  // followed by store-interval = "1s". The doubled meaning of braces in fmt does not arise, as the
  // text has braces only around its named arguments.
  return fmt::format(
      R"(reporting-disabled = true
bind-address = "127.0.0.1:{rpc}"
[meta]
  dir = "{root}/meta"
[data]
  dir = "{root}/data"
  wal-dir = "{root}/wal"
  query-log-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:{http}"
  auth-enabled = {auth}
  log-enabled = false
[monitor]
  {monitor}
[continuous_queries]
  enabled = false
[coordinator]
  write-timeout = "120s"
)",
      fmt::arg("rpc", rpc_port), fmt::arg("http", http_port), fmt::arg("root", root.string()),
      fmt::arg("auth", auth),
      fmt::arg("monitor", monitor_interval.empty() ? std::string("store-enabled = false")
                                                   : "store-enabled = true\n  store-interval = \"" +
                                                         monitor_interval + "\""));
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An empty path and a file that cannot be opened both give an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- child processes ---------------------------------------------------------------------

ChildProcess::ChildProcess(std::vector<std::string> args,
                           const std::map<std::string, std::string>& env,
                           std::filesystem::path log_file)
    : log_file_(std::move(log_file)) {
  if (args.empty()) throw std::invalid_argument("ChildProcess needs a program");
  program_ = args[0];

  // Everything the child needs is prepared before fork: after it only exec-safe calls.
  std::vector<std::string> entries;
  // Inherited variables are copied unless env names the same key, so the values in env win and no
  // key that env sets appears twice.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string key(entry.substr(0, entry.find('=')));
    if (!env.contains(key)) entries.emplace_back(entry);
  }
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  // These hold pointers into args and entries, so neither vector may change from here until the
  // exec.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int output = log_file_.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                       : ::open(log_file_.c_str(),
                                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Carries an exec failure back to the parent. Both ends close on exec, so a successful start
  // shows as end of file and a failed one as an errno value.
  int report[2] = {-1, -1};
  if (input < 0 || output < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    // Closing can overwrite errno, which fail() reads, so the cause is saved and put back.
    const int error = errno;
    for (int fd : {input, output})
      if (fd >= 0) ::close(fd);
    errno = error;
    fail("cannot start " + program_);
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The signal mask survives fork and exec. Without this reset, a SIGTERM blocked in the calling
    // thread would stay blocked in the program and stop() would have to wait for its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing of ours leaks into the program
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when the exec failed. _exit then ends the child without running the parent's
    // exit handlers or flushing its buffered output a second time.
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(input);
  ::close(output);
  ::close(report[1]);
  if (pid_ < 0) {
    ::close(report[0]);
    errno = fork_error;
    fail("fork");
  }
  ::setpgid(pid_, pid_);  // also from here, so the group exists before any kill
  int exec_error = 0;
  // Blocks until the child has executed the program or reported why it could not. The parent's own
  // write end must be closed by now, or the end of file would never come.
  const ssize_t got = ::read(report[0], &exec_error, sizeof exec_error);
  ::close(report[0]);
  if (got == sizeof exec_error) {
    // The constructor is about to throw, so the destructor will not run and the child has to be
    // collected here.
    reap(true);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program_ + ": " + std::strerror(exec_error));
  }
}

ChildProcess::~ChildProcess() {
  stop();
}

// Returns true once there is nothing left to wait for. The status is stored on the first success,
// because a second waitpid for the same child would fail.
bool ChildProcess::reap(bool block) {
  if (pid_ <= 0 || status_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_ || got < 0) {
    // A status of -1 marks a child whose end could not be read, as when something else has already
    // collected it.
    status_ = got == pid_ ? status : -1;
    return true;
  }
  return false;
}

// Not a pure query: the call that first notices the end also collects the child and stores its
// status.
bool ChildProcess::running() {
  return !reap(false);
}

void ChildProcess::wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  // The wait also finishes when the child ends, so a program that crashes at start is reported at
  // once instead of after the full limit.
  const bool accepts =
      test_support::wait_until([&] { return !running() || port_accepts(port); }, limit);
  if (!running())
    throw std::runtime_error(program_ + " ended before port " + std::to_string(port) +
                             " accepted; its output:\n" + tail(log_text()));
  if (!accepts)
    throw std::runtime_error("port " + std::to_string(port) + " of " + program_ +
                             " did not accept in time; its output:\n" + tail(log_text()));
}

// Gives nullopt while the child still runs, its exit code after a normal exit, and -1 when a
// signal ended it or its status is unknown. A program that calls exit(3) gives 3; one killed by
// SIGTERM gives -1.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!test_support::wait_until([&] { return !running(); }, limit)) return std::nullopt;
  if (*status_ >= 0 && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return -1;
}

void ChildProcess::stop() {
  // A pid of 0 or below must not reach kill: -0 would signal the test's own process group.
  if (pid_ <= 0) return;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    // The result is not needed, since SIGKILL follows either way; the wait only gives the program
    // time to shut down by itself.
    test_support::wait_until([&] { return !running(); }, std::chrono::seconds(3));
  }
  // Whatever is left of the group, the leader included.
  ::kill(-pid_, SIGKILL);
  reap(true);
}

// ---- in-process peers --------------------------------------------------------------------

SilentListener::SilentListener() {
  std::tie(fd_, port_) = bind_loopback();
  // Nothing calls accept. The kernel completes handshakes up to the backlog, so clients connect
  // and then wait for an answer that does not come.
  if (::listen(fd_, 64) != 0) {
    ::close(fd_);
    fail("listen");
  }
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names are compared without regard to case, as HTTP requires, and the first match wins.
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

RecordingHttpPeer::RecordingHttpPeer(std::string raw_response)
    : RecordingHttpPeer(std::vector<std::string>{std::move(raw_response)}) {}

// Needs at least one response, because the last index is taken as the size minus one.
RecordingHttpPeer::RecordingHttpPeer(std::vector<std::string> raw_responses)
    : responses_(std::move(raw_responses)) {
  std::tie(fd_, port_) = bind_loopback();
  if (::listen(fd_, 64) != 0) {
    ::close(fd_);
    fail("listen");
  }
  thread_ = std::thread([this] { serve(); });
}

RecordingHttpPeer::~RecordingHttpPeer() {
  // The flag comes first and the descriptor is closed last, so the thread does not poll a number
  // that has been closed or reused.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<RecordedRequest> RecordingHttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// One thread serves one client at a time, so requests are recorded in the order they are handled.
void RecordingHttpPeer::serve() {
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    // The 50 ms timeout brings the loop back to stopping_ even when no client comes.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle(client);
    ::close(client);
  }
}

void RecordingHttpPeer::handle(int client) {
  // A client silent for five seconds ends the receive, so it cannot hold up the destructor's join
  // for good.
  timeval limit{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string data;
  char buffer[4096];
  const auto receive = [&] {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!receive()) return;

  RecordedRequest request;
  std::istringstream lines(data.substr(0, head_end));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  request.request_line = line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of blanks only, the search gives npos and the erase empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
  // The 4 is the blank line's "\r\n\r\n": with head_end 100 and a length of 5, 109 bytes are
  // needed. A body cut short is still recorded with what arrived, whereas an unfinished head is
  // dropped.
  while (data.size() < head_end + 4 + length)
    if (!receive()) break;
  request.body = data.substr(head_end + 4, length);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // Taken before the request is added, so it counts earlier requests only. With two responses,
    // the first request gets index 0, and the second and third both get 1: the last response
    // repeats.
    index = std::min(requests_.size(), responses_.size() - 1);
    // Recorded before the answer goes out, so a client that has its response can rely on
    // requests() containing the request.
    requests_.push_back(std::move(request));
  }
  const std::string& response = responses_[index];
  std::size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t wrote =
        ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  ::shutdown(client, SHUT_WR);
}

FullBacklogListener::FullBacklogListener() {
  std::tie(fd_, port_) = bind_loopback();
  // A backlog of 0 keeps one completed handshake; every attempt after that is dropped.
  if (::listen(fd_, 0) != 0) {
    ::close(fd_);
    fail("listen");
  }
  const sockaddr_in address = loopback(port_);
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the poll below decides whether
    // the handshake completed.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (filler < 0) fail("socket");
    // The fillers stay open until the destructor, since closing them could free the place in the
    // queue.
    fillers_.push_back(filler);
    if (::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      continue;
    if (errno != EINPROGRESS) fail("connect");
    pollfd p{filler, POLLOUT, 0};
    // An attempt that does not complete at once finds the queue full.
    if (::poll(&p, 1, 300) == 0) return;
  }
  throw std::runtime_error("the listen queue did not fill up");
}

FullBacklogListener::~FullBacklogListener() {
  for (const int filler : fillers_) ::close(filler);
  ::close(fd_);
}

SlowProxy::SlowProxy(std::uint16_t upstream, std::chrono::milliseconds hold)
    : upstream_(upstream), hold_(hold) {
  std::tie(fd_, port_) = bind_loopback();
  if (::listen(fd_, 64) != 0) {
    ::close(fd_);
    fail("listen");
  }
  thread_ = std::thread([this] { serve(); });
}

SlowProxy::~SlowProxy() {
  // The accepting thread is joined before the workers because it alone adds to workers_; after
  // that the list can be walked without the lock.
  stopping_ = true;
  thread_.join();
  for (auto& worker : workers_) worker.join();
  ::close(fd_);
}

namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so one that already holds succeeds even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test program.
    const ssize_t wrote = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

// Counts only clients that left during the hold. One that disconnects before its request is
// complete is not included.
bool SlowProxy::wait_abandoned(int count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return abandoned_ >= count; }, limit);
}

// Also true before the first client has connected, so a test should first know that its connection
// arrived.
bool SlowProxy::wait_idle(std::chrono::milliseconds limit) const {
  return wait_until([&] { return open_ == 0; }, limit);
}

void SlowProxy::serve() {
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted before the worker starts, so wait_idle cannot see zero between the accept and the
    // thread's first step.
    ++open_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] {
      handle(client);
      ::close(client);
      // Comes after the close, so an idle proxy has also closed its client sockets.
      --open_;
    });
  }
}

void SlowProxy::handle(int client) {
  using Clock = std::chrono::steady_clock;
  std::string request;
  char buffer[4096];
  // Reads what the client sends within 50 ms; false when it has closed the connection.
  const auto receive = [&] {
    pollfd p{client, POLLIN, 0};
    // A quiet interval counts as success so that the caller tries again, unless the proxy is
    // stopping.
    if (::poll(&p, 1, 50) <= 0) return !stopping_.load();
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t head_end;
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos)
    if (!receive()) return;
  std::size_t length = 0;
  {
    // Only this copy is lowercased; the request itself is forwarded with its original spelling.
    std::string head = request.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break keeps a name such as x-content-length from matching. The searched
    // text is 17 characters long, and stoul skips the blank after it.
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
  }
  while (request.size() < head_end + 4 + length)
    if (!receive()) return;
  ++received_;

  // The hold: any sign from the client now can only be its end of the connection.
  const auto release = Clock::now() + hold_;
  while (Clock::now() < release) {
    if (stopping_) return;
    pollfd p{client, POLLIN | POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(release - Clock::now());
    // The upper bound of 50 ms keeps stopping_ in view, and the lower bound of 1 avoids a poll
    // that returns at once: 800 ms left gives 50, and 0 gives 1.
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 1, 50))) <= 0) continue;
    char byte;
    // Peeking leaves any data in place. A result of 0 means the client closed its sending side,
    // while EAGAIN only means there is nothing to read.
    const ssize_t peeked = ::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ++abandoned_;
      return;
    }
    // Unread bytes would make poll return immediately each time, so this pause keeps the loop from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstream < 0) return;
  const sockaddr_in address = loopback(upstream_);
  const std::size_t line_end = request.find("\r\n");
  // The response loop below reads until the upstream closes, which a kept-alive connection would
  // not do after its answer. The header goes right after the request line: for "GET / HTTP/1.1"
  // line_end is 14, so it is inserted at 16.
  request.insert(line_end + 2, "Connection: close\r\n");
  if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send_all(upstream, request)) {
    // Counts requests sent upstream in full, whether or not an answer comes back.
    ++forwarded_;
    timeval limit{10, 0};
    ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t got; (got = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;)
      if (!send_all(client, std::string_view(buffer, static_cast<std::size_t>(got)))) break;
  }
  ::close(upstream);
  ::shutdown(client, SHUT_WR);
}

}  // namespace quorvanta::peers
