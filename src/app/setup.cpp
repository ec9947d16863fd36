/*
 * Runs the start-up sequence: setup_application builds the services one after another and
 * registers them in app.services, where later steps look them up by type, so the order of the
 * calls matters. Encryption comes before the connection service, the page notices before the
 * settings are read, and the stores before setup_kept_stores and register_query_executor look them
 * up. Warnings about unusable files gather in one StartupNotes and are logged after the backend
 * logger's set-up. A StartupError ends the sequence, while a failed menu, preview cleanup or
 * logger is only reported.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/crash_report.hpp"
#include "app/main_window.hpp"
#include "app/menu.hpp"
#include "app/menu_handler.hpp"
#include "app/setup_steps.hpp"
#include "app/startup_tasks.hpp"
#include "config/config_manager.hpp"
#include "database/s3/registry.hpp"
#include "services/local_servers/port_manager.hpp"
#include "services/local_servers/video_server.hpp"
#include "services/monitoring/internal_database.hpp"
#include "services/monitoring/performance_collector.hpp"
#include "services/monitoring/performance_records.hpp"
#include "services/monitoring/system_monitor.hpp"
#include "services/query/performance_stats.hpp"
#include "services/stores/dashboard_store.hpp"
#include "services/stores/page_notices.hpp"
#include "services/stores/preferences_saver.hpp"
#include "services/stores/workspace_store.hpp"
#include "utils/backend_log.hpp"
#include "utils/encryption.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kProgram);

namespace quorvanta::app {
namespace {

namespace fs = std::filesystem;

// A std::exception raised here, including the one for a missing configuration directory, leaves as
// a StartupError, so the caller has one type to handle.
std::shared_ptr<utils::EncryptionService> create_encryption_service() {
  try {
    auto dir = paths::config_dir();
    if (!dir) throw std::runtime_error("无法获取系统配置目录");
    std::string key = utils::load_encryption_key(*dir);
    return std::make_shared<utils::EncryptionService>(utils::EncryptionService::create(key));
  } catch (const std::exception& e) {
    throw StartupError(fmt::format("Failed to create encryption service: {}", e.what()));
  }
}

// Creation is tried twice: a first PersistenceError is only logged, a second one becomes a
// StartupError and ends start-up.
utils::PersistenceManager create_persistence_manager() {
  try {
    auto manager = utils::PersistenceManager::create();
    QLOG_INFO("✅ 持久化管理器初始化成功");
    return manager;
  } catch (const utils::PersistenceError& e) {
    QLOG_ERROR("❌ 持久化管理器初始化失败: {}", e.what());
  }
  try {
    return utils::PersistenceManager::create();
  } catch (const utils::PersistenceError& e) {
    throw StartupError(e.what());
  }
}

// Reads one record file, or gives the defaults. A file that exists but cannot be used is moved
// aside first, so that the first save cannot overwrite what the user may still want back.
template <typename T, typename Default>
T load_record(PersistenceService& persistence, std::string_view file, const char* loaded,
              const char* defaulted, Default make_default, StartupNotes& notes) {
  fs::path path;
  std::optional<utils::PersistenceError> failed;
  {
    auto manager = persistence.lock();
    path = manager->config_dir() / file;
    try {
      T record = manager->template read_json_file<T>(file);
      QLOG_INFO("{}", loaded);
      return record;
    } catch (const utils::PersistenceError& e) {
      failed = e;
    }
  }
  // The message is a parameter, not a compile-time constant, so fmt needs it wrapped as a runtime
  // format string.
  QLOG_INFO(fmt::runtime(defaulted), failed->what());
  // The status check below looks at the link itself, so a dangling link counts as present. When
  // the lookup reports an error, the file is left where it is.
  std::error_code ec;
  // Once the manager is free again: the notice for the page is written through it.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
    set_aside_unusable(path, failed->what(), failed->cause(), notes);
  return make_default();
}

// Start-up goes on when building or setting the menu fails; both failures end in the log. It reads
// the settings by reference, so it has to run before they are moved into their store.
void install_menu(Application& app, const models::AppSettings& settings) {
  const std::string& language = settings.general.language;
  QLOG_INFO("📋 使用语言创建菜单: {}", language);
  shell::MenuBar menu;
  try {
    menu = create_app_menu(language, MenuChecks{settings.visualization.color_scheme,
                                                settings.general.theme, language});
  } catch (const std::exception& e) {
    QLOG_ERROR("创建菜单失败: {}", e.what());
    return;
  }
  QLOG_INFO("菜单创建成功，正在设置为应用菜单...");
  try {
    app.shell.set_menu(std::move(menu));
    QLOG_INFO("应用菜单设置成功");
  } catch (const std::exception& e) {
    QLOG_ERROR("设置菜单失败: {}", e.what());
  }
}

// Temporary files of earlier runs that ended before they could rename or remove them.
void remove_stale_temporaries() {
  for (const auto& dir : {paths::config_dir(), paths::data_dir(), paths::logs_dir()}) {
    if (!dir) continue;
    paths::remove_stale_temporaries(
        *dir, {"app_settings.tmp", "user_preferences.tmp", "connections.json.tmp"});
  }
}

// The local sampler, the system monitor and the monitoring server's settings, reachable by type.
void setup_monitoring(Application& app) {
  auto sampler = std::make_shared<services::monitoring::LocalSampler>();
  auto monitor = std::make_shared<services::monitoring::SystemMonitor>(sampler);
  app.services.alias(sampler);
  app.services.alias(monitor);
  app.services.alias(std::make_shared<services::monitoring::MonitoringServerSettings>(
      services::monitoring::MonitoringServerSettings::from_environment()));
  // The callback owns a share of the monitor, which keeps it alive until it can be stopped at
  // shutdown.
  app.runtime.at_shutdown([monitor] { monitor->stop(); });
}

}  // namespace

// A failed move is reported in the same two places as a successful one and is not passed on to the
// caller, so start-up continues with the defaults.
void set_aside_unusable(const fs::path& path, const std::string& reason, const std::string& cause,
                        StartupNotes& notes) {
  // With reason "R" and cause "C" the log shows "R: C" and the notice only "C"; with an empty
  // cause both show "R".
  const std::string why = cause.empty() ? reason : fmt::format("{}: {}", reason, cause);
  const std::string name = path.filename().string();
  try {
    fs::path aside = paths::move_aside(path);
    const std::string kept = text::quote_path(aside.string());
    notes.log.push_back(
        fmt::format("无法使用的配置文件已移至 {}，使用默认值 (原因: {})", kept, why));
    // The log entry waits for the loop near the end of set-up; the notice is posted right away,
    // but only once setup_page_notices has filled notes.notices.
    if (notes.notices)
      notes.notices->post(
          fmt::format("配置文件无法读取: {}", name),
          fmt::format("已保留原文件 {} (原因: {})", kept, cause.empty() ? reason : cause));
  } catch (const std::exception& moved) {
    notes.log.push_back(fmt::format("无法移走无法使用的配置文件 {}: {}",
                                    text::quote_path(path.string()), moved.what()));
    if (notes.notices)
      notes.notices->post(
          fmt::format("配置文件无法读取: {}", name),
          fmt::format("无法移走该文件 {}: {}", text::quote_path(path.string()), moved.what()));
  }
}

void Application::stop_background() {
  // The collector is null until setup_application has created it, so a stop after an early
  // StartupError does nothing.
  if (collector) collector->stop();
}

void setup_application(Application& app) {
  StartupNotes notes;
  QLOG_INFO("Application setup started");
  install_crash_hook();
  remove_stale_temporaries();
  try {
    services::cleanup_video_previews();
  } catch (const std::exception& e) {
    QLOG_WARN("Failed to cleanup temp video files: {}", e.what());
  }
  run_video_server_startup(app.runtime);

  prepare_main_window(app.shell);

  // setup_connection_service hands app.encryption to the service it builds, so it must be set
  // first.
  app.encryption = create_encryption_service();
  setup_connection_service(app);
  setup_detector(app);

  auto persistence = std::make_shared<PersistenceService>(create_persistence_manager());
  // Comes before the first load_record so that a settings file moved aside can also be told to the
  // page.
  setup_page_notices(app, persistence, notes);
  auto settings = load_record<models::AppSettings>(
      *persistence, "app_settings.json", "✅ 从文件加载应用设置成功",
      "📝 使用默认应用设置 (原因: {})", models::default_app_settings, notes);

  install_menu(app, settings);
  auto settings_store = std::make_shared<SettingsStorage>(std::move(settings));
  // Read by the commands answered on the io lanes without waiting for a save.
  settings_store->keep_snapshots();
  app.services.add(settings_store);
  app.services.add(std::make_shared<services::DashboardStore>());

  QLOG_INFO("🎛️ 正在设置菜单事件处理器...");
  shell::Shell* shell = &app.shell;
  app.shell.on_menu_event([shell](const std::string& id) { handle_menu_event(*shell, id); });
  QLOG_INFO("✅ 菜单事件处理器设置完成");

  auto stats = std::make_shared<services::PerformanceStats>();
  // The collector below and the query executor share this object; register_query_executor finds it
  // through the registry.
  app.services.add(stats);
  app.collector = std::make_shared<services::PerformanceCollector>(stats);
  app.collector->start(app.runtime);
  QLOG_INFO("✅ 性能数据采集器已启动");
  app.services.add(std::make_shared<services::monitoring::QueryMetricStore>());
  setup_monitoring(app);

  auto preferences = load_record<models::UserPreferences>(
      *persistence, "user_preferences.json", "✅ 从文件加载用户偏好成功",
      "📝 使用默认用户偏好 (原因: {})", models::default_user_preferences, notes);
  auto preferences_store = std::make_shared<PreferencesStorage>(std::move(preferences));
  preferences_store->keep_snapshots();
  app.services.add(preferences_store);
  app.services.add(persistence);
  // Reachable by type only: the held-back saves of update_user_preferences.
  app.services.alias(
      services::PreferencesSaver::create(app.runtime, preferences_store, persistence));
  setup_extension_stores(app);
  app.services.add(std::make_shared<services::WorkspaceStore>());
  // Stays empty when the shell has no notifications; calling an empty std::function throws, so
  // users of ShellAccess must test it first.
  std::function<void(const std::string&, const std::string&)> desktop_notify;
  if (app.shell.has_notifications())
    desktop_notify = [shell = &app.shell](const std::string& title, const std::string& body) {
      shell->notify(title, body);
    };
  // Schedules the exit on the runtime: status 0 with a delay of 200 ms calls shell->exit(0) once
  // the 200 ms have passed.
  auto exit_after = [runtime = &app.runtime, shell = &app.shell](int status,
                                                                 std::chrono::milliseconds delay) {
    runtime->spawn_after(delay, [shell, status] { shell->exit(status); });
  };
  app.services.add(std::make_shared<ShellAccess>(
      ShellAccess{app.shell, desktop_notify, &app.runtime, exit_after}));
  // Reachable by type only (no service name): tasks that outlive their command run on it.
  app.services.alias(std::shared_ptr<base::Runtime>(&app.runtime, [](base::Runtime*) {}));
  // Must precede register_query_executor, which registers nothing when the history store is
  // absent, and setup_kept_stores, which throws.
  setup_query_stores(app);
  register_query_executor(app.services);
  setup_kept_stores(app, persistence, notes);
  app.services.add(std::make_shared<database::S3ClientManager>());

  // A failure goes to stderr because the logger is what failed; set-up goes on either way.
  try {
    log::init_backend_logger(paths::logs_dir());
    QLOG_INFO("日志系统初始化成功");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to initialize logger: %s\n", e.what());
  }
  // The steps that add to notes.log are done by now; a warning added after this loop would not be
  // logged.
  for (const auto& warning : notes.log) QLOG_WARN("{}", warning);

  try {
    config::init_app_config(paths::config_dir());
  } catch (const config::ConfigError& e) {
    QLOG_ERROR("Failed to initialize config: {}", e.what());
  }

  services::install_port_manager(app.shell);
  shell::Shell* startup_shell = &app.shell;
  base::Runtime* runtime = &app.runtime;
  // The task asks for the port manager, so that is installed first. The captured pointers require
  // app.shell and app.runtime to outlive the task.
  app.runtime.spawn_blocking([runtime, startup_shell] {
    resolve_startup_ports_and_embedded_server(*runtime, *startup_shell);
  });
  QLOG_INFO("Application setup completed");
}

}  // namespace quorvanta::app
