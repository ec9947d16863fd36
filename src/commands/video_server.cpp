/*
 * Starts the local video server on the application's runtime and answers the number the launch
 * returns, while a second command reports the current port, or null when there is none.
 */
#include <fmt/format.h>

#include "app/application.hpp"
#include "commands/families.hpp"
#include "services/local_servers/video_server.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kSystem);

namespace quorvanta::commands {

namespace {

std::string start_video_server(app::CommandContext& c) {
  QLOG_DEBUG("启动视频服务器");
  try {
    auto access = c.services().get<app::ShellAccess>();
    // Thrown inside the try so that a missing runtime is logged and answered just like a failed
    // launch.
    if (!access || !access->runtime) throw std::runtime_error("运行时不可用");
    return std::to_string(services::launch_video_server(*access->runtime));
  } catch (const std::exception& e) {
    std::string message = fmt::format("启动视频服务器失败: {}", e.what());
    // Passed as an argument, so braces in the message aren't read as placeholders.
    QLOG_ERROR("{}", message);
    throw app::CommandError(message);
  }
}

std::string get_video_server_port(app::CommandContext&) {
  QLOG_DEBUG("获取视频服务器端口");
  auto port = services::video_server_port();
  return port ? std::to_string(*port) : std::string("null");
}

}  // namespace

std::vector<app::CommandRow> video_server_commands() {
  return {
      {"start_video_server", start_video_server},
      {"get_video_server_port", get_video_server_port, app::Runs::Lane},
  };
}

}  // namespace quorvanta::commands
