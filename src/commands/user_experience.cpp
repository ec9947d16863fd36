// The preferences commands: the preferences store and its file, the layout and recent files,
// notifications, and the built-in shortcuts, help and statistics.

#include <algorithm>

#include "app/application.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/stores/page_notices.hpp"
#include "services/stores/preferences_saver.hpp"
#include "services/stores/settings_service.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::user_experience");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using models::UserPreferences;

constexpr std::size_t kRecentFiles = 20;

constexpr LockTexts kPreferencesLock{qlog_target_, "获取偏好设置存储锁失败: {}", "存储访问失败"};

std::shared_ptr<app::PreferencesStorage> preferences_store(CommandContext& c) {
  return c.service<app::PreferencesStorage>();
}

// The preferences as the last change left them, on the lane; read under the store's lock on the
// pool when the store keeps no snapshot (or a poisoned one).
template <typename Part>
std::string read_preferences(CommandContext& c, Part part) {
  auto store = preferences_store(c);
  if (c.on_lane()) {
    const auto snapshot = store->snapshot();
    if (!snapshot) c.leave_lane();
    return json::write(part(*snapshot));
  }
  return json::write(
      with_locked(*store, kPreferencesLock, [&](UserPreferences& p) { return part(p); }));
}

std::string get_user_preferences(CommandContext& c) {
  QLOG_DEBUG("获取用户偏好设置");
  return read_preferences(c, [](const UserPreferences& p) { return p; });
}

std::string update_user_preferences(CommandContext& c) {
  auto store = preferences_store(c);
  auto persistence = c.service<app::PersistenceService>();
  auto received = c.arg<UserPreferences>("preferences");
  auto injected = c.services().get<services::PreferencesUpdateRate>();
  auto& rate = injected ? *injected : services::process_update_rate();

  auto seen = rate.observe();
  if (seen.frequent) {
    QLOG_WARN(
        "用户偏好更新过于频繁! 距离上次调用仅{}秒，总调用次数: {}，请检查前端是否有无限循环调用",
        seen.elapsed, seen.count);
    QLOG_DEBUG("当前偏好设置: layout={}, panel_sizes={}", received.workspace.layout,
               services::panel_sizes_text(received.workspace.panel_sizes));
  }
  if (seen.statistics) QLOG_INFO("用户偏好更新统计: 总调用次数 {}", seen.count);

  // Within the second of the previous call the record is kept at once and its save held back,
  // so that an interface caught in a loop loses nothing and cannot rewrite the file on every
  // call. Otherwise it is kept only once saved: a failed save leaves memory as the file is.
  auto saver = c.services().get<services::PreferencesSaver>();
  auto error =
      with_locked(*store, kPreferencesLock, [&](UserPreferences& p) -> std::optional<std::string> {
        if (seen.same_second && saver) {
          p = std::move(received);
          saver->hold_back();
          return std::nullopt;
        }
        auto failed = services::save_user_preferences(*persistence, received);
        if (failed) return failed;
        p = std::move(received);
        if (saver) saver->saved();
        return std::nullopt;
      });
  if (error) throw CommandError(*error);
  return "null";
}

std::string get_workspace_layout(CommandContext& c) {
  QLOG_DEBUG("获取工作区布局");
  return read_preferences(c, [](const UserPreferences& p) { return p.workspace; });
}

std::string save_workspace_layout(CommandContext& c) {
  auto store = preferences_store(c);
  auto workspace = c.arg<models::WorkspaceSettings>("workspace");
  QLOG_DEBUG("保存工作区布局");
  // The layout (sidebar, status bar, panel sizes) reaches user_preferences.json within the
  // preferences' delay, so the next start shows it as it was left.
  auto saver = c.services().get<services::PreferencesSaver>();
  with_locked(*store, kPreferencesLock, [&](UserPreferences& p) {
    p.workspace = std::move(workspace);
    if (saver) saver->hold_back();
  });
  QLOG_INFO("工作区布局已保存");
  return "null";
}

std::string add_recent_file(CommandContext& c) {
  auto store = preferences_store(c);
  auto path = path_arg(c, "filePath");
  QLOG_DEBUG("添加最近文件: {}", path);
  auto saver = c.services().get<services::PreferencesSaver>();
  with_locked(*store, kPreferencesLock, [&](UserPreferences& p) {
    auto& files = p.workspace.recent_files;
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
    files.insert(files.begin(), path);
    if (files.size() > kRecentFiles) files.resize(kRecentFiles);
    if (saver) saver->hold_back();
  });
  return "null";
}

std::string get_app_statistics(CommandContext&) {
  QLOG_DEBUG("获取应用统计信息");
  return services::app_statistics_json();
}

std::string record_user_action(CommandContext& c) {
  auto action = c.arg<std::string>("action");
  auto context = c.opt<boost::json::value>("context");
  QLOG_DEBUG("记录用户操作: {}", action);
  QLOG_INFO("用户操作: {} {}", action,
            context ? "Some(" + json::write_value(*context) + ")" : std::string("None"));
  return "null";
}

std::string send_notification(CommandContext& c) {
  auto store = preferences_store(c);
  auto request = c.arg<services::NotificationRequest>("notification");
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("发送通知: {}", request.title);
  std::optional<std::string> failure;
  with_locked(*store, kPreferencesLock, [&](UserPreferences& p) {
    const auto& settings = p.notifications;
    if (!settings.enabled || !services::notification_allowed(settings, request.notification_type))
      return;
    try {
      access->shell.emit_all("notification", json::write(request));
    } catch (const std::exception& e) {
      QLOG_ERROR("发送通知失败: {}", e.what());
      failure = "发送通知失败";
      return;
    }
    if (!settings.desktop) return;
    QLOG_INFO("桌面通知: {} - {}", request.title, request.message);
    try {
      if (!access->desktop_notify) throw std::runtime_error("桌面通知不可用");
      access->desktop_notify(request.title, request.message);
      QLOG_INFO("桌面通知发送成功: {}", request.title);
    } catch (const std::exception& e) {
      QLOG_ERROR("桌面通知发送失败: {}", e.what());
    }
  });
  if (failure) throw CommandError(*failure);
  return "null";
}

// The notices that wait for the page (services/stores/page_notices), oldest first; then they are
// gone.
std::string take_notices(CommandContext& c) {
  auto notices = c.services().get<services::PageNotices>();
  if (!notices) return "[]";
  return json::write(notices->take());
}

std::string get_default_shortcuts(CommandContext&) {
  return json::write(services::default_shortcuts());
}

std::string get_help_content(CommandContext& c) {
  auto topic = c.arg<std::string>("topic");
  QLOG_DEBUG("获取帮助信息: {}", topic);
  return services::help_content_json(topic);
}

}  // namespace

std::vector<app::CommandRow> user_experience_commands() {
  return {
      {"get_user_preferences", get_user_preferences, app::Runs::Lane},
      {"update_user_preferences", update_user_preferences},
      {"get_workspace_layout", get_workspace_layout, app::Runs::Lane},
      {"save_workspace_layout", save_workspace_layout},
      {"add_recent_file", add_recent_file},
      {"get_app_statistics", get_app_statistics},
      {"record_user_action", record_user_action},
      {"send_notification", send_notification},
      {"take_notices", take_notices},
      {"get_default_shortcuts", get_default_shortcuts, app::Runs::Lane},
      {"get_help_content", get_help_content, app::Runs::Lane},
  };
}

}  // namespace quorvanta::commands
