#include "commands/support.hpp"

#include <exception>

#include <fmt/format.h>

#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::support");

namespace quorvanta::commands {

std::shared_ptr<services::ConnectionService> connection_service(app::CommandContext& c) {
  return c.service<services::ConnectionService>("connectionService");
}

database::DatabaseClientHandle live_client(const services::ConnectionService& service,
                                           const std::string& id) {
  try {
    return service.manager()->get_connection_client(id);
  } catch (const std::exception& e) {
    const std::string text = fmt::format("获取连接失败: {}", e.what());
    QLOG_ERROR("{}", text);
    throw app::CommandError(text);
  }
}

database::DatabaseClientHandle live_client(app::CommandContext& c, const std::string& id) {
  return live_client(*connection_service(c), id);
}

}  // namespace quorvanta::commands
