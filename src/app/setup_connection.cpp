#include <memory>

#include "app/setup_steps.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connections/database_version_detector.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kProgram);

namespace quorvanta::app {

void setup_connection_service(Application& app) {
  auto service = std::make_shared<services::ConnectionService>(
      app.encryption, services::ConnectionService::locate_storage_path());
  app.services.add(service);
  // Settings export and import reach the same service through the store interface.
  app.services.alias(std::static_pointer_cast<services::ConnectionStore>(service));

  // The saved connections load at once; until they have, the operations on them wait, so that
  // no early command answers an empty list or saves over the file.
  service->expect_initial_load();
  // An unreadable file is kept aside; the first listing of the connections tells the user.
  app.runtime.spawn_blocking([service] {
    try {
      if (auto kept = service->run_initial_load())
        QLOG_WARN(
            "⚠️ 连接配置文件无法读取，已保留为 {}，以空的连接列表启动",
            text::quote_path(kept->string()));
      else
        QLOG_INFO("✅ 已自动加载保存的连接配置");
    } catch (const std::exception& e) {
      QLOG_WARN("⚠️ 加载连接配置失败: {}", e.what());
    }
  });
}

void setup_detector(Application& app) {
  try {
    app.services.add(std::make_shared<services::DatabaseVersionDetector>());
  } catch (const std::runtime_error& e) {
    throw StartupError(e.what());
  }
}

}  // namespace quorvanta::app
