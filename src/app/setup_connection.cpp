#include <memory>

#include "app/setup_steps.hpp"
#include "services/connection_service.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta");

namespace quorvanta::app {

void setup_connection_service(Application& app) {
  auto service = std::make_shared<services::ConnectionService>(
      app.encryption, services::ConnectionService::locate_storage_path());
  app.services.add(service, "connectionService");
  // Settings export and import reach the same service through the store interface.
  app.services.alias(std::static_pointer_cast<services::ConnectionStore>(service));
}

void start_connection_tasks(Application& app) {
  ServiceRegistry* registry = &app.services;
  app.runtime.spawn_blocking([registry] {
    auto service = registry->get<services::ConnectionService>();
    if (!service) {
      QLOG_ERROR("❌ 无法获取连接服务实例");
      return;
    }
    try {
      service->load_connections_file();
      QLOG_INFO("✅ 已自动加载保存的连接配置");
    } catch (const std::exception& e) {
      QLOG_WARN("⚠️ 加载连接配置失败: {}", e.what());
    }
  });
}

}  // namespace quorvanta::app
