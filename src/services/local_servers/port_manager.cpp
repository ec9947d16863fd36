/*
 * Assigns loopback ports to named services, records them in a shared table and reports changes as
 * JSON events to the shell. A port counts as usable when no table entry has it and a listener can
 * be bound to it; that listener is closed again, so the table entry is what marks a port as taken.
 * allocate_service_port searches, records and notifies in that order, and watches probe a recorded
 * port again until its service is released or stop_watch_tasks runs. One global manager is created
 * on first use and gets its shell through install_port_manager.
 */
#include "services/local_servers/port_manager.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "utils/fd.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::services::local_servers::port_manager");

namespace quorvanta::services {

namespace {

std::string errno_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// Binds a listening socket on 127.0.0.1:port; none, with the error in `error`, when it fails.
utils::Fd bind_listener(std::uint16_t port, int& error) {
  utils::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  if (fd < 0) {
    error = errno;
    return socket;
  }
  // Lets the bind succeed while old connections of the port linger in TIME_WAIT; a live listener
  // still makes it fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    error = errno;
    socket.reset();
  }
  return socket;
}

utils::Mutex g_manager_mutex;
std::shared_ptr<PortManager> g_manager QV_GUARDED_BY(g_manager_mutex);
// Remembered apart from the manager, so a manager made by reset_port_manager can be given the same
// shell again.
std::atomic<shell::Shell*> g_app_shell{nullptr};

// QUORVANTA_PORT_RANGE="first-last" replaces the default range (the first port is then the
// preferred one), so that test runs stay off the fixed ports.
PortManagerOptions options_from_environment() {
  PortManagerOptions options;
  // An unset or malformed variable leaves the defaults; "20000-20100" makes 20000 both the
  // preferred port and the start of the range.
  if (auto range = parse_port_range(std::getenv("QUORVANTA_PORT_RANGE"))) {
    options.preferred_port = range->first;
    options.range_first = range->first;
    options.range_last = range->second;
  }
  return options;
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(const char* text) {
  if (!text) return std::nullopt;
  unsigned first = 0, last = 0;
  char tail = 0;
  // The trailing %c catches extra text: "9000-9100" converts two items and passes, "9000-9100x"
  // converts three and "9000" one, so both are refused.
  if (std::sscanf(text, "%u-%u%c", &first, &last, &tail) != 2) return std::nullopt;
  // Keeps both values within 1 to 65535, so the casts below lose nothing.
  if (first == 0 || first > last || last > 65535) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last));
}

bool try_bind_loopback(std::uint16_t port, std::string* error) {
  int code = 0;
  // The listener exists only as a temporary in this condition, so the port is not held once the
  // function returns.
  if (!bind_listener(port, code)) {
    if (error) *error = errno_text(code);
    return false;
  }
  return true;
}

std::string port_event_json(const PortEvent& event) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  // port is the new port in PortChanged, and text is the service in PortConflict but the error in
  // HealthCheckFailed. Moving from 14222 to 14230 writes old_port 14222 and new_port 14230.
  switch (event.type) {
    case PortEvent::Type::PortChanged:
      w.string("PortChanged");
      w.key("old_port");
      w.uint64(event.old_port);
      w.key("new_port");
      w.uint64(event.port);
      break;
    case PortEvent::Type::PortConflict:
      w.string("PortConflict");
      w.key("port");
      w.uint64(event.port);
      w.key("service");
      w.string(event.text);
      break;
    case PortEvent::Type::PortAvailable:
      w.string("PortAvailable");
      w.key("port");
      w.uint64(event.port);
      break;
    case PortEvent::Type::HealthCheckFailed:
      w.string("HealthCheckFailed");
      w.key("port");
      w.uint64(event.port);
      w.key("error");
      w.string(event.text);
      break;
    case PortEvent::Type::HealthCheckSuccess:
      w.string("HealthCheckSuccess");
      w.key("port");
      w.uint64(event.port);
      break;
  }
  w.end_object();
  return std::move(w).str();
}

std::string port_info_json(const PortInfo& info) {
  auto since = info.last_check.time_since_epoch();
  // A time before 1970 would wrap in the unsigned casts below.
  if (since.count() < 0) throw PortError("SystemTime must be later than UNIX_EPOCH");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below a full second: 1.5 s gives 1 and 500000000.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  json::Writer w;
  w.begin_object();
  w.key("port");
  w.uint64(info.port);
  w.key("is_available");
  w.boolean(info.is_available);
  w.key("last_check");
  w.begin_object();
  w.key("secs_since_epoch");
  w.uint64(static_cast<std::uint64_t>(secs.count()));
  w.key("nanos_since_epoch");
  w.uint64(static_cast<std::uint64_t>(nanos.count()));
  w.end_object();
  w.key("service_name");
  w.string(info.service_name);
  w.end_object();
  return std::move(w).str();
}

PortManager::PortManager(PortManagerOptions options) : options_(options) {}

bool PortManager::check_port_available(std::uint16_t port) {
  QLOG_DEBUG("检查端口 {} 是否可用", port);
  {
    // The table comes first, as a port given to a service may have no listener yet and would pass
    // the bind. The lock ends with this block, before the probe.
    utils::SharedLock lock(table_->mutex);
    for (const auto& [name, info] : table_->ports) {
      if (info.port == port) {
        QLOG_DEBUG("端口 {} 已被内部服务 '{}' 占用", port, info.service_name);
        return false;
      }
    }
  }
  std::string error;
  if (try_bind_loopback(port, &error)) {
    QLOG_DEBUG("端口 {} 可用", port);
    return true;
  }
  QLOG_DEBUG("端口 {} 不可用: {}", port, error);
  return false;
}

std::uint16_t PortManager::find_free_port() {
  QLOG_INFO("正在查找可用端口...");
  if (check_port_available(options_.preferred_port)) {
    QLOG_INFO("首选端口 {} 可用", options_.preferred_port);
    return options_.preferred_port;
  }
  // Counted in unsigned, because a 16-bit counter would wrap from 65535 to 0 and never pass a
  // range_last of 65535.
  for (unsigned p = options_.range_first; p <= options_.range_last; ++p) {
    if (check_port_available(static_cast<std::uint16_t>(p))) {
      QLOG_INFO("找到可用端口: {}", p);
      return static_cast<std::uint16_t>(p);
    }
  }
  int code = 0;
  // Port 0 makes the system choose a free port, which getsockname then reads back.
  const utils::Fd socket = bind_listener(0, code);
  if (!socket) {
    std::string message = fmt::format("无法找到可用端口: {}", errno_text(code));
    QLOG_ERROR("{}", message);
    throw PortError(message);
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw PortError(errno_text(errno));
  std::uint16_t port = ntohs(addr.sin_port);
  QLOG_INFO("系统分配端口: {}", port);
  return port;
}

std::uint16_t PortManager::allocate_service_port(const std::string& service) {
  QLOG_INFO("为服务 '{}' 分配端口", service);
  std::uint16_t port = find_free_port();
  auto now = std::chrono::system_clock::now();
  {
    utils::LockGuard lock(table_->mutex);
    table_->ports[service] = PortInfo{port, true, now, service};
  }
  {
    utils::LockGuard lock(current_mutex_);
    // current_ follows the latest allocation of any service, so the first one sends no
    // PortChanged. After 14222, an allocation of 14230 sends PortChanged and then PortAvailable.
    if (current_) notify_port_event({PortEvent::Type::PortChanged, port, *current_, {}});
    current_ = port;
  }
  notify_port_event({PortEvent::Type::PortAvailable, port, 0, {}});
  QLOG_INFO("端口 {} 已分配给服务 '{}'", port, service);
  return port;
}

void PortManager::release_service_port(const std::string& service) {
  QLOG_INFO("释放服务 '{}' 的端口", service);
  utils::LockGuard lock(table_->mutex);
  auto it = table_->ports.find(service);
  if (it == table_->ports.end()) {
    QLOG_WARN("未找到服务 '{}' 的端口信息", service);
    return;
  }
  QLOG_INFO("已释放端口 {} (服务: {})", it->second.port, service);
  // current_ keeps its value; a watch on this service finds the entry gone at its next run and
  // stops itself.
  table_->ports.erase(it);
}

std::optional<std::uint16_t> PortManager::get_service_port_info(const std::string& service) const {
  utils::SharedLock lock(table_->mutex);
  auto it = table_->ports.find(service);
  if (it == table_->ports.end()) return std::nullopt;
  return it->second.port;
}

std::optional<std::uint16_t> PortManager::current_port() const {
  utils::SharedLock lock(current_mutex_);
  return current_;
}

std::vector<PortInfo> PortManager::entries() const {
  utils::SharedLock lock(table_->mutex);
  std::vector<PortInfo> out;
  for (const auto& [name, info] : table_->ports) out.push_back(info);
  return out;
}

void PortManager::notify_port_event(const PortEvent& event) {
  if (!shell_) return;
  try {
    emit_port_event(*shell_, event);
  } catch (const std::exception& e) {
    // Delivery failures end here, so an allocation or check already recorded still completes.
    QLOG_ERROR("发送端口事件失败: {}", e.what());
  }
}

void PortManager::spawn_port_health_check(base::Runtime& runtime, const std::string& service) {
  shell::Shell* shell = shell_;
  // The task captures the table and shell rather than this, so it can outlive the manager. A shell
  // set later does not reach watches already running.
  std::shared_ptr<Table> table = table_;
  // Held until the push below, so that stop_watch_tasks either collects this watch or has closed
  // the table first.
  utils::LockGuard watch(table->watch_mutex);
  if (table->watch_closed) return;
  std::erase_if(table->watches, [](const Watch& w) { return w.end.ended(); });
  // The copy captured by the task shares this stop state, which lets the task end itself.
  std::stop_source stop;
  auto end = runtime.every(
      options_.health_check_interval, stop.get_token(), [shell, table, service, stop]() mutable {
        std::optional<std::uint16_t> port;
        {
          utils::SharedLock lock(table->mutex);
          auto it = table->ports.find(service);
          if (it == table->ports.end()) {
            stop.request_stop();
            return;
          }
          port = it->second.port;
        }
        bool ok = try_bind_loopback(*port);
        {
          utils::LockGuard lock(table->mutex);
          // Looked up again, since the service may have been released while the probe ran without
          // a lock.
          auto it = table->ports.find(service);
          if (it != table->ports.end()) {
            it->second.is_available = ok;
            it->second.last_check = std::chrono::system_clock::now();
          }
        }
        if (!shell) return;
        try {
          if (ok)
            emit_port_event(*shell, {PortEvent::Type::HealthCheckSuccess, *port, 0, {}});
          else
            emit_port_event(*shell,
                            {PortEvent::Type::HealthCheckFailed, *port, 0, "端口健康检查失败"});
        } catch (const std::exception&) {
        }
      });
  table->watches.push_back({std::move(stop), std::move(end)});
}

void PortManager::stop_watch_tasks() {
  std::vector<Watch> watches;
  {
    utils::LockGuard watch(table_->watch_mutex);
    table_->watch_closed = true;
    watches.swap(table_->watches);
  }
  // All are asked to stop before the first wait, so their endings overlap. Waiting happens outside
  // watch_mutex, which keeps spawn calls from blocking on it.
  for (auto& w : watches) w.stop.request_stop();
  for (auto& w : watches) w.end.wait();
}

bool PortManager::port_health_check(const std::string& service) {
  QLOG_DEBUG("对服务 '{}' 进行健康检查", service);
  std::uint16_t port = 0;
  {
    utils::SharedLock lock(table_->mutex);
    auto it = table_->ports.find(service);
    if (it == table_->ports.end()) {
      QLOG_WARN("未找到服务 '{}' 的端口信息", service);
      return false;
    }
    port = it->second.port;
  }
  {
    utils::LockGuard lock(table_->mutex);
    // The shared lock was given up before taking the exclusive one, so the entry may have gone in
    // between.
    auto it = table_->ports.find(service);
    if (it != table_->ports.end()) {
      it->second.last_check = std::chrono::system_clock::now();
      it->second.is_available = true;
    }
  }
  notify_port_event({PortEvent::Type::HealthCheckSuccess, port, 0, {}});
  return true;
}

std::vector<std::string> PortManager::check_port_conflicts() {
  std::vector<std::pair<std::string, std::uint16_t>> pairs;
  {
    utils::SharedLock lock(table_->mutex);
    for (const auto& [name, info] : table_->ports) pairs.emplace_back(name, info.port);
  }
  std::vector<std::string> conflicts;
  for (const auto& [name, port] : pairs) {
    bool shared = false;
    for (const auto& [other, other_port] : pairs)
      if (other != name && other_port == port) shared = true;
    bool conflict = shared;
    // Probed directly, because check_port_available would find the service's own table entry and
    // report the port as taken. Two services on 14222 are both reported without a probe.
    if (!conflict) {
      QLOG_DEBUG("检查端口 {} 是否可用", port);
      std::string error;
      if (try_bind_loopback(port, &error)) {
        QLOG_DEBUG("端口 {} 可用", port);
      } else {
        QLOG_DEBUG("端口 {} 不可用: {}", port, error);
        conflict = true;
      }
    }
    if (conflict) {
      conflicts.push_back(name);
      notify_port_event({PortEvent::Type::PortConflict, port, 0, name});
    }
  }
  return conflicts;
}

std::shared_ptr<PortManager> port_manager() {
  utils::LockGuard lock(g_manager_mutex);
  if (!g_manager) g_manager = std::make_shared<PortManager>(options_from_environment());
  return g_manager;
}

void reset_port_manager(PortManagerOptions options) {
  utils::LockGuard lock(g_manager_mutex);
  // Watches own their table through a shared pointer, so dropping the manager would not end them.
  if (g_manager) g_manager->stop_watch_tasks();
  g_manager = std::make_shared<PortManager>(options);
}

void install_port_manager(shell::Shell& shell) {
  // Only the address is kept, so the shell must outlive the manager and its watches.
  g_app_shell = &shell;
  auto manager = port_manager();
  utils::LockGuard lock(manager->lock());
  manager->set_shell(&shell);
  QLOG_INFO("端口管理器初始化完成");
}

void reinstall_port_manager() {
  auto manager = port_manager();
  utils::LockGuard lock(manager->lock());
  // Null when no shell was ever installed; events are then dropped in notify_port_event.
  manager->set_shell(g_app_shell.load());
  QLOG_INFO("端口管理器初始化完成");
}

void emit_port_event(shell::Shell& shell, const PortEvent& event) {
  shell.emit_all("port-event", port_event_json(event));
}

}  // namespace quorvanta::services
