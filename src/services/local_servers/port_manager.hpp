#pragma once
// The process-wide owner of loopback ports for named local services: allocation, release,
// availability tests, the "port-event" notifications and the periodic port watch.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::shell {
class Shell;
}

namespace quorvanta::services {

// A failed port search; what() is the text answered to the interface.
class PortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PortInfo {
  std::uint16_t port = 0;
  bool is_available = true;
  std::chrono::system_clock::time_point last_check{};
  std::string service_name;
};

// The payload of "port-event".
struct PortEvent {
  enum class Type {
    PortChanged,
    PortConflict,
    PortAvailable,
    HealthCheckFailed,
    HealthCheckSuccess
  };
  Type type = Type::PortAvailable;
  std::uint16_t port = 0;      // new_port for PortChanged
  std::uint16_t old_port = 0;  // PortChanged only
  std::string text;            // service (PortConflict) or error (HealthCheckFailed)
};

std::string port_event_json(const PortEvent& event);
// The JSON object of one entry; PortError("SystemTime must be later than UNIX_EPOCH") for a
// time before 1970.
std::string port_info_json(const PortInfo& info);

struct PortManagerOptions {
  std::uint16_t preferred_port = 14222;
  std::uint16_t range_first = 14222;
  std::uint16_t range_last = 15000;
  std::chrono::milliseconds health_check_interval{30000};
};

// True when an IPv4 listening socket (SO_REUSEADDR, backlog 128) can be bound on
// 127.0.0.1:port; the socket is closed at once. `error` gets the system's text on failure.
bool try_bind_loopback(std::uint16_t port, std::string* error = nullptr);

class PortManager {
 public:
  explicit PortManager(PortManagerOptions options = {});

  const PortManagerOptions& options() const { return options_; }

  // The process-wide lock: shared for every operation, exclusive while the shell is replaced.
  utils::SharedMutex& lock() QV_RETURN_CAPABILITY(lock_) { return lock_; }

  // Stores the shell events go to.
  void set_shell(shell::Shell* shell) QV_REQUIRES(lock_) { shell_ = shell; }

  bool check_port_available(std::uint16_t port);
  std::uint16_t find_free_port();  // throws PortError
  // Throws PortError.
  std::uint16_t allocate_service_port(const std::string& service) QV_REQUIRES_SHARED(lock_);
  void release_service_port(const std::string& service);
  std::optional<std::uint16_t> get_service_port_info(const std::string& service) const;
  std::optional<std::uint16_t> current_port() const;
  std::vector<PortInfo> entries() const;

  void notify_port_event(const PortEvent& event) QV_REQUIRES_SHARED(lock_);
  // Starts one more watch loop for the service on the runtime; it ends once the service has no
  // entry.
  void spawn_port_health_check(base::Runtime& runtime, const std::string& service)
      QV_REQUIRES_SHARED(lock_);
  // Ends every watch task and waits until none runs; no event is sent after it returns, and no
  // watch task starts again.
  void stop_watch_tasks();

  // The on-demand check: true (and "HealthCheckSuccess") when the service has an entry.
  bool port_health_check(const std::string& service) QV_REQUIRES_SHARED(lock_);
  // Services whose port another entry holds or that cannot be bound; each sends "PortConflict".
  std::vector<std::string> check_port_conflicts() QV_REQUIRES_SHARED(lock_);

 private:
  struct Watch {
    std::stop_source stop;
    base::LoopEnd end;
  };
  struct Table {
    mutable utils::SharedMutex mutex;
    std::map<std::string, PortInfo> ports QV_GUARDED_BY(mutex);
    // The watch loops started, and whether no more may start.
    utils::Mutex watch_mutex;
    std::vector<Watch> watches QV_GUARDED_BY(watch_mutex);
    bool watch_closed QV_GUARDED_BY(watch_mutex) = false;
  };
  PortManagerOptions options_;
  utils::SharedMutex lock_;
  shell::Shell* shell_ QV_GUARDED_BY(lock_) = nullptr;
  mutable utils::SharedMutex current_mutex_;
  std::optional<std::uint16_t> current_ QV_GUARDED_BY(current_mutex_);
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// "first-last" (1 <= first <= last); nothing for anything else.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(const char* text);

// The process-wide manager, created on first use with the default options, or with the range
// of QUORVANTA_PORT_RANGE when that is set.
std::shared_ptr<PortManager> port_manager();
// Replaces the process-wide manager with a fresh one (tests use their own port ranges).
void reset_port_manager(PortManagerOptions options);

// Gives the manager the shell its events go to; logs "端口管理器初始化完成".
void install_port_manager(shell::Shell& shell);
// install_port_manager again with the shell installed last (the application's own shell).
void reinstall_port_manager();
// Sends one event under "port-event" to every window; the shell's error is thrown.
void emit_port_event(shell::Shell& shell, const PortEvent& event);

}  // namespace quorvanta::services
