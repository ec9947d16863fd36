#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app/setup_steps.hpp"
#include "services/connection_service.hpp"
#include "services/database_version_detector.hpp"
#include "services/settings_service.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta");

namespace quorvanta::app {

namespace {

// Tells the user, once, that the saved connections could not be read and where the file is.
void notify_kept_aside(shell::Shell& shell, const std::filesystem::path& kept) {
  const std::string where = text::quote_path(kept.string());
  QLOG_WARN("⚠️ 连接配置文件无法读取，已保留为 {}，以空的连接列表启动",
            where);
  services::NotificationRequest request;
  request.title = "连接配置文件无法读取";
  request.message = fmt::format("已保留原文件 {}，当前没有已保存的连接", where);
  request.notification_type = "warning";
  try {
    if (shell.has_notifications())
      shell.notify(request.title, request.message);
    else
      shell.emit_all("notification", json::write(request));
  } catch (const std::exception& e) {
    QLOG_ERROR("发送通知失败: {}", e.what());
  }
}

}  // namespace

void setup_connection_service(Application& app) {
  auto service = std::make_shared<services::ConnectionService>(
      app.encryption, services::ConnectionService::locate_storage_path());
  app.services.add(service, "connectionService");
  // Settings export and import reach the same service through the store interface.
  app.services.alias(std::static_pointer_cast<services::ConnectionStore>(service));

  // The saved connections load at once; until they have, the operations on them wait, so that
  // no early command answers an empty list or saves over the file.
  service->expect_initial_load();
  app.runtime.spawn_blocking([service, shell = &app.shell] {
    try {
      if (auto kept = service->run_initial_load())
        notify_kept_aside(*shell, *kept);
      else
        QLOG_INFO("✅ 已自动加载保存的连接配置");
    } catch (const std::exception& e) {
      QLOG_WARN("⚠️ 加载连接配置失败: {}", e.what());
    }
  });
}

void setup_detector(Application& app) {
  try {
    app.services.add(std::make_shared<services::DatabaseVersionDetector>(), "detector");
  } catch (const std::runtime_error& e) {
    throw StartupError(e.what());
  }
}

}  // namespace quorvanta::app
