/*
 * Holds the start-up work that runs on blocking tasks beside the set-up sequence. One task
 * launches the video server; another settles the frontend port and then, if the environment asks
 * for it, starts the embedded server. Both port steps use the shared port manager, which must be
 * installed before they run.
 */
#include "app/startup_tasks.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "services/local_servers/embedded_server.hpp"
#include "services/local_servers/port_manager.hpp"
#include "services/local_servers/video_server.hpp"
#include "shell/shell.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET(quorvanta::log_modules::kProgram);

namespace quorvanta::app {

namespace {

// The availability probe only chooses a log message; allocate_service_port decides the port. If
// 5000 is preferred and 5001 comes back, the change is logged as a warning. A PortError skips the
// health check.
void resolve_frontend_port(base::Runtime& runtime) {
  QLOG_INFO("检查启动时端口状态...");
  auto manager = services::port_manager();
  utils::SharedLock lock(manager->lock());
  std::uint16_t preferred = manager->options().preferred_port;
  if (manager->check_port_available(preferred))
    QLOG_INFO("生产模式：默认端口 {} 可用", preferred);
  else
    QLOG_WARN("生产模式：默认端口 {} 被占用，需要查找替代端口", preferred);
  try {
    std::uint16_t port = manager->allocate_service_port("frontend");
    if (port == preferred)
      QLOG_INFO("前端服务成功使用默认端口: {}", port);
    else
      QLOG_WARN("端口冲突已解决，前端将使用端口: {} 而不是默认的 {}", port, preferred);
    manager->spawn_port_health_check(runtime, "frontend");
  } catch (const services::PortError& e) {
    QLOG_ERROR("无法为前端服务分配端口: {}", e.what());
    QLOG_ERROR("处理启动时端口冲突失败: {}", fmt::format("端口分配失败: {}", e.what()));
  }
}

void start_embedded(shell::Shell& shell) {
  const char* value = std::getenv("ENABLE_EMBEDDED_SERVER");
  // Only the exact text "true" enables the server; "TRUE", "1" or an unset variable leave it off.
  if (!value || std::string(value) != "true") {
    QLOG_INFO("嵌入式服务器已禁用");
    return;
  }
  QLOG_INFO("正在设置嵌入式服务器...");
  auto config = services::startup_server_config();
  const auto& ports = services::port_manager()->options();
  config.preferred_port = ports.preferred_port;
  config.port_range = {ports.range_first, ports.range_last};
  services::init_embedded_server(std::move(config));
  try {
    auto server = services::get_embedded_server();
    // Throwing here sends a missing server to the same handler as a failed start.
    if (!server) throw services::EmbeddedServerError("嵌入式服务器未初始化");
    std::uint16_t port = services::start_embedded_server(*server);
    QLOG_INFO("嵌入式服务器已启动，端口: {}", port);
    // Has its own handler so that a failed notification is not logged as a failed start; the
    // server is already running.
    try {
      shell.emit_all("embedded-server-started", std::to_string(port));
    } catch (const std::exception& e) {
      QLOG_WARN("通知前端嵌入式服务器启动失败: {}", e.what());
    }
  } catch (const std::exception& e) {
    QLOG_WARN("嵌入式服务器启动失败: {}", e.what());
  }
}

}  // namespace

void run_video_server_startup(base::Runtime& runtime) {
  // The task holds the runtime by reference, so the runtime must outlive it.
  runtime.spawn_blocking([&runtime] {
    try {
      std::uint16_t port = services::launch_video_server(runtime);
      QLOG_INFO("Video server started on port {}", port);
    } catch (const std::exception& e) {
      QLOG_ERROR("Failed to start video server: {}", e.what());
    }
  });
}

void resolve_startup_ports_and_embedded_server(base::Runtime& runtime, shell::Shell& shell) {
  resolve_frontend_port(runtime);
  start_embedded(shell);
}

}  // namespace quorvanta::app
