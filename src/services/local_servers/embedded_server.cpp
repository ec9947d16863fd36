/*
 * Keeps one process-wide server record and does its start and stop bookkeeping.
 * init_embedded_server fills the slot, and get_embedded_server hands out a copy, or nothing before
 * that. The handle and port sit behind shared pointers, so starting or stopping one copy shows in
 * the others. Starting picks a port through the port manager, logs the features and stores a
 * ShutdownSender with the port; stopping sends the signal and clears both.
 */
#include "services/local_servers/embedded_server.hpp"

#include <atomic>

#include <fmt/format.h>

#include "services/local_servers/port_manager.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::services::local_servers::embedded_server");

namespace {

using quorvanta::json::field;
using quorvanta::services::ServerConfig;

constexpr auto kConfigFields = std::make_tuple(
    field("enabled", &ServerConfig::enabled),
    field("preferred_port", &ServerConfig::preferred_port),
    field("port_range", &ServerConfig::port_range), field("auto_start", &ServerConfig::auto_start),
    field("features", &ServerConfig::features));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::ServerConfig, "ServerConfig", kConfigFields)

namespace quorvanta::services {

// The running server's end: sent once, by stop_embedded_server or when the last copy of the
// server's state goes.
class ShutdownSender {
 public:
  ShutdownSender() = default;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { send(); }
  void send() {
    // exchange lets only the first call through, so an explicit stop followed by destruction logs
    // once.
    if (sent_.exchange(true)) return;
    QLOG_INFO("收到关闭信号，停止服务器");
  }

 private:
  std::atomic<bool> sent_{false};
};

namespace {

utils::Mutex g_slot_mutex;
std::optional<EmbeddedServer> g_slot QV_GUARDED_BY(g_slot_mutex);

// The server serves nothing of its own: starting it announces the features it was given.
void announce_embedded_server(const std::vector<std::string>& features, std::uint16_t port) {
  std::string list = "[";
  for (std::size_t i = 0; i < features.size(); ++i)
    list += fmt::format("{}\"{}\"", i ? ", " : "", features[i]);
  list += "]";
  QLOG_INFO("启动嵌入式服务器，端口: {}, 功能: {}", port, list);
  auto has = [&](std::string_view name) {
    for (const auto& f : features)
      if (f == name) return true;
    return false;
  };
  if (has("debug")) QLOG_INFO("启用调试功能");
  if (has("proxy")) QLOG_INFO("启用代理功能");
  if (has("websocket")) QLOG_INFO("启用 WebSocket 功能");
}

}  // namespace

ServerConfig startup_server_config() {
  return ServerConfig{true, 14222, {14222, 15000}, true, {"debug", "proxy"}};
}

void init_embedded_server(ServerConfig config) {
  EmbeddedServer state;
  state.config = std::move(config);
  // Declared outside the locked block, so the previous state, and with it possibly the last
  // sender, is destroyed after the mutex is released.
  std::optional<EmbeddedServer> old;
  {
    utils::LockGuard lock(g_slot_mutex);
    old = std::move(g_slot);
    g_slot = std::move(state);
  }
}

std::optional<EmbeddedServer> get_embedded_server() {
  utils::LockGuard lock(g_slot_mutex);
  return g_slot;
}

std::uint16_t start_embedded_server(EmbeddedServer& server) {
  if (!server.config.enabled) throw EmbeddedServerError("嵌入式服务器未启用");
  bool running;
  {
    utils::LockGuard lock(server.shutdown_handle->mutex);
    running = server.shutdown_handle->running.has_value();
  }
  if (running) {
    // A run with a recorded port is reused: the call returns that port and starts nothing new.
    utils::LockGuard lock(server.server_port->mutex);
    if (server.server_port->port) return *server.server_port->port;
  }
  std::uint16_t port;
  {
    // Held in a local declared before the lock, so the manager and its mutex outlive the lock even
    // when reset_port_manager swaps the global one.
    auto manager = port_manager();
    utils::SharedLock lock(manager->lock());
    port = manager->check_port_available(server.config.preferred_port)
               ? server.config.preferred_port
               : manager->find_free_port();
  }
  announce_embedded_server(server.config.features, port);
  auto sender = std::make_shared<ShutdownSender>();
  std::optional<EmbeddedServer::Running> replaced;
  {
    utils::LockGuard lock(server.shutdown_handle->mutex);
    replaced = std::move(server.shutdown_handle->running);
    server.shutdown_handle->running = EmbeddedServer::Running{std::move(sender), port};
  }
  // Dropped here with no lock held, since losing the last sender runs its destructor, which sends.
  replaced.reset();
  {
    utils::LockGuard lock(server.server_port->mutex);
    server.server_port->port = port;
  }
  QLOG_INFO("嵌入式服务器已启动，端口: {}", port);
  return port;
}

void stop_embedded_server(EmbeddedServer& server) {
  utils::LockGuard lock(server.shutdown_handle->mutex);
  auto running = std::move(server.shutdown_handle->running);
  // Moving from an optional leaves it engaged, so without this reset the next start would still
  // see a run.
  server.shutdown_handle->running.reset();
  if (!running) return;
  running->sender->send();
  {
    // Nested inside the handle lock; start_embedded_server never holds the two together, so the
    // order cannot clash.
    utils::LockGuard port_lock(server.server_port->mutex);
    server.server_port->port.reset();
  }
  QLOG_INFO("嵌入式服务器已停止");
}

}  // namespace quorvanta::services
