// The settings commands: the settings store, its file, the schema, the menu language, and the
// export and import of the whole configuration.

#include <chrono>
#include <thread>
#include <type_traits>

#include "app/application.hpp"
#include "app/menu.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/extensions/extension_file.hpp"
#include "services/extensions/extension_store.hpp"
#include "services/stores/dashboard_store.hpp"
#include "services/stores/saved_queries.hpp"
#include "services/stores/settings_service.hpp"
#include "services/stores/settings_transfer.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

// Reads and changes the application settings, and carries the whole configuration to and from a
// file. A change alters a copy under the store's lock, saves it and only then makes it the stored
// value, with save_then_keep as the common last step. Reads go through read_settings, which uses a
// snapshot on the lane and the lock elsewhere. An export copies each store in turn and renders the
// text before it asks for a path. An import decodes the whole file first, then stores connections,
// kept records, preferences and finally settings; each step stays in place if a later one fails.
QLOG_TARGET("Quorvanta::commands::settings");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using models::AppSettings;

constexpr LockTexts kStoreLock{qlog_target_, "获取设置存储锁失败: {}", "存储访问失败"};
// Used on the same store as kStoreLock; only the texts differ.
constexpr LockTexts kSettingsLock{qlog_target_, "获取设置锁失败: {}", "获取设置锁失败"};
constexpr LockTexts kPreferencesLock{qlog_target_, "获取用户偏好存储锁失败: {}",
                                     "用户偏好访问失败"};

// Saves `next` and, only when that worked, makes it the stored settings: a failed save leaves
// the settings in memory as they are on disk. Gives the save's answer text on failure.
std::optional<std::string> save_then_keep(app::PersistenceService& persistence, AppSettings& stored,
                                          AppSettings next) {
  // The caller must hold the store's lock, since stored is the object it guards. The file is
  // written within that time, so two changes can neither interleave on disk nor leave memory with
  // one and the file with the other.
  auto error = services::save_app_settings(persistence, next);
  // The move must come after the save, which still needs the full value.
  if (!error) stored = std::move(next);
  return error;
}

// Turns the outcome of a save into the command's outcome: a text is thrown as the error, and no
// text means success.
std::string answer(const std::optional<std::string>& save_error) {
  if (save_error) throw CommandError(*save_error);
  return "null";
}

// Answered on the lane from the settings as the last change left them; a store that keeps no
// snapshot (or a poisoned one) is read on the pool, under its lock.
template <typename Part>
std::string read_settings(CommandContext& c, const char* entry, LockTexts texts, Part part) {
  auto store = c.service<app::SettingsStorage>();
  QLOG_DEBUG(fmt::runtime(entry));
  // On the lane the lock is never waited for; the answer comes from the snapshot or the lane is
  // left.
  if (c.on_lane()) {
    const auto snapshot = store->snapshot();
    // leave_lane() must not return here, because the next line reads through the snapshot. Nothing
    // before this point changes any state, so the command can be run again from its start.
    if (!snapshot) c.leave_lane();
    return json::write(part(*snapshot));
  }
  // Only the wanted part is copied under the lock; the JSON is written after the lock is released.
  auto copy = with_locked(*store, texts, [&](AppSettings& s) { return part(s); });
  return json::write(copy);
}

// Reads the part `key` names, puts it into a copy of the settings with `apply`, and keeps the
// copy once it is saved.
template <typename T, typename Apply>
std::string change_settings(CommandContext& c, const char* key, const char* entry, const char* done,
                            LockTexts texts, Apply apply) {
  auto store = c.service<app::SettingsStorage>();
  auto persistence = c.service<app::PersistenceService>();
  // The argument is read before the lock is taken, so a malformed one is refused without holding
  // up other users of the store.
  T value = c.arg<T>(key);
  // Only the controller's entry text has a placeholder, so only that type passes a value. The
  // texts are runtime format strings: a placeholder without its argument would show up when the
  // command runs, not when it is compiled.
  if constexpr (std::is_same_v<T, models::ControllerSettings>)
    QLOG_DEBUG(fmt::runtime(entry), models::to_text(value));
  else
    QLOG_DEBUG(fmt::runtime(entry));
  // Copy, change and save happen under one lock. Otherwise an editor and a query update at the
  // same moment could both start from the same settings, and the one saved last would undo the
  // other.
  return answer(with_locked(*store, texts, [&](AppSettings& s) {
    AppSettings next = s;
    apply(next, value);
    QLOG_INFO(fmt::runtime(done));
    return save_then_keep(*persistence, s, std::move(next));
  }));
}

std::string get_app_settings(CommandContext& c) {
  return read_settings(c, "获取应用设置", kStoreLock, [](const AppSettings& s) { return s; });
}

std::string get_query_settings(CommandContext& c) {
  return read_settings(c, "获取查询设置", kSettingsLock,
                       [](const AppSettings& s) { return s.query; });
}

std::string get_controller_settings(CommandContext& c) {
  // The controller's settings are nested inside the security part, not beside it.
  return read_settings(c, "获取控制器设置", kSettingsLock,
                       [](const AppSettings& s) { return s.security.controller; });
}

std::string get_monitoring_settings(CommandContext& c) {
  return read_settings(c, "获取监控设置", kStoreLock,
                       [](const AppSettings& s) { return s.monitoring; });
}

std::string update_app_settings(CommandContext& c) {
  // Replaces everything, so the caller must send complete settings. The commands below replace one
  // part and leave the others as they are.
  return change_settings<AppSettings>(c, "newSettings", "更新应用设置", "应用设置已更新",
                                      kStoreLock,
                                      [](AppSettings& s, const AppSettings& v) { s = v; });
}

std::string update_general_settings(CommandContext& c) {
  return change_settings<models::GeneralSettings>(
      c, "generalSettings", "更新通用设置", "通用设置已更新", kStoreLock,
      [](AppSettings& s, const models::GeneralSettings& v) { s.general = v; });
}

std::string update_editor_settings(CommandContext& c) {
  return change_settings<models::EditorSettings>(
      c, "editorSettings", "更新编辑器设置", "编辑器设置已更新", kStoreLock,
      [](AppSettings& s, const models::EditorSettings& v) { s.editor = v; });
}

std::string update_query_settings(CommandContext& c) {
  return change_settings<models::QuerySettings>(
      c, "querySettings", "更新查询设置", "查询设置已更新", kStoreLock,
      [](AppSettings& s, const models::QuerySettings& v) { s.query = v; });
}

std::string update_visualization_settings(CommandContext& c) {
  return change_settings<models::VisualizationSettings>(
      c, "visualizationSettings", "更新可视化设置", "可视化设置已更新", kStoreLock,
      [](AppSettings& s, const models::VisualizationSettings& v) { s.visualization = v; });
}

std::string update_security_settings(CommandContext& c) {
  // This replaces the nested controller settings too, so a caller that sends an older security
  // part also puts back the older controller values.
  return change_settings<models::SecuritySettings>(
      c, "securitySettings", "更新安全设置", "安全设置已更新", kStoreLock,
      [](AppSettings& s, const models::SecuritySettings& v) { s.security = v; });
}

std::string update_controller_settings(CommandContext& c) {
  return change_settings<models::ControllerSettings>(
      c, "controllerSettings", "更新控制器设置: {}", "控制器设置更新成功", kSettingsLock,
      [](AppSettings& s, const models::ControllerSettings& v) { s.security.controller = v; });
}

std::string update_monitoring_settings(CommandContext& c) {
  return change_settings<models::MonitoringSettings>(
      c, "monitoringSettings", "更新监控设置", "监控设置已更新", kStoreLock,
      [](AppSettings& s, const models::MonitoringSettings& v) { s.monitoring = v; });
}

std::string reset_app_settings(CommandContext& c) {
  auto store = c.service<app::SettingsStorage>();
  auto persistence = c.service<app::PersistenceService>();
  QLOG_DEBUG("重置应用设置");
  // The copy for the answer is taken under the same lock as the save, so it shows exactly what was
  // stored. After a failed save the settings are still the former ones, and the error is thrown
  // instead of answering with them.
  auto [error, copy] = with_locked(*store, kStoreLock, [&](AppSettings& s) {
    QLOG_INFO("应用设置已重置为默认值");
    auto failed = save_then_keep(*persistence, s, models::default_app_settings());
    return std::make_pair(failed, s);
  });
  if (error) throw CommandError(*error);
  return json::write(copy);
}

std::string save_language_preference(CommandContext& c) {
  auto store = c.service<app::SettingsStorage>();
  auto persistence = c.service<app::PersistenceService>();
  auto language = c.arg<std::string>("language");
  QLOG_INFO("保存语言偏好: {}", language);
  // Checked before the lock is taken, so an unsupported code leaves both the settings and their
  // file untouched.
  if (!services::is_supported_language(language)) {
    QLOG_WARN("无效的语言代码: {}", language);
    throw CommandError(fmt::format("不支持的语言: {}", language));
  }
  return answer(with_locked(*store, kStoreLock, [&](AppSettings& s) {
    AppSettings next = s;
    // Only the stored preference changes here. The visible menu keeps its language until
    // update_menu_language is called.
    next.general.language = language;
    QLOG_INFO("语言偏好已更新: {}", language);
    return save_then_keep(*persistence, s, std::move(next));
  }));
}

// Builds the menu for the language and installs it; nothing on success, else the answer text.
std::optional<std::string> apply_menu_language(shell::Shell& shell, const std::string& language,
                                               const AppSettings& settings) {
  // This blocks the calling thread for 50 ms, so the function must not be called with the settings
  // lock held; its caller passes a copy for that reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shell::MenuBar menu;
  try {
    // The menu is built completely before it is installed, so a failure here leaves the present
    // menu in place. The first argument is the requested language, while the checks carry the
    // stored one; the two differ when the preference has not been saved.
    menu = app::create_app_menu(
        language, app::MenuChecks{settings.visualization.color_scheme, settings.general.theme,
                                  settings.general.language});
  } catch (const std::exception& e) {
    QLOG_ERROR("创建菜单失败: {}", e.what());
    return fmt::format("创建菜单失败: {}", e.what());
  }
  try {
    shell.set_menu(std::move(menu));
  } catch (const std::exception& e) {
    QLOG_ERROR("设置菜单失败: {}", e.what());
    return fmt::format("设置菜单失败: {}", e.what());
  }
  QLOG_INFO("菜单语言更新成功");
  return std::nullopt;
}

std::string update_menu_language(CommandContext& c) {
  auto language = c.arg<std::string>("language");
  auto store = c.service<app::SettingsStorage>();
  auto access = c.service<app::ShellAccess>();
  QLOG_INFO("更新菜单语言: {}", language);
  // The lock is held only for the copy. It has its own texts because a failure here is answered
  // differently from the other commands.
  AppSettings copy =
      with_locked(*store, LockTexts{qlog_target_, "获取设置存储锁失败: {}", "获取设置失败"},
                  [](AppSettings& s) { return s; });
  std::optional<std::string> error;
  // Failures in building or installing the menu come back as text; this handler covers what is
  // thrown outside those two steps.
  try {
    error = apply_menu_language(access->shell, language, copy);
  } catch (const std::exception& e) {
    QLOG_ERROR("菜单更新任务失败: {}", e.what());
    throw CommandError(fmt::format("菜单更新任务失败: {}", e.what()));
  }
  return answer(error);
}

// The list is built at the first call and lives as long as the program, so the reference stays
// valid. The language guarantees that two first calls at once build it only once.
const std::vector<shell::FileFilter>& config_filters() {
  static const std::vector<shell::FileFilter> filters = {{"配置文件", {"json"}},
                                                         {"所有文件", {"*"}}};
  return filters;
}

// The saved queries, dashboards and extensions an export carries; the extensions' secrets
// sealed with this installation's key, as their file holds them (and as the connections'
// secrets travel). A store the registry lacks is left out.
boost::json::object kept_for_export(CommandContext& c) {
  boost::json::object out;
  auto& registry = c.services();
  try {
    // The lock is a temporary that lives to the end of the statement below, so the conversion to
    // JSON also happens under it. The two empty optionals ask for the list without a tag or search
    // filter.
    if (auto saved = registry.get<services::SavedQueryStore>())
      out["savedQueries"] = json::to_value(saved->lock()->list(std::nullopt, std::nullopt));
    if (auto dashboards = registry.get<services::DashboardStore>())
      out["dashboards"] = json::to_value(dashboards->list());
    auto kept = registry.get<services::KeptStores>();
    auto plugins = registry.get<services::PluginStore>();
    auto apis = registry.get<services::ApiIntegrationStore>();
    auto webhooks = registry.get<services::WebhookStore>();
    auto rules = registry.get<services::AutomationStore>();
    // The extensions go out all together or not at all: one missing store drops the whole part.
    // Without the key the secrets could not be sealed, so the records are left out and not written
    // with readable secrets.
    if (kept && kept->encryption && plugins && apis && webhooks && rules) {
      services::ExtensionRecords records{plugins->list(), apis->list(), webhooks->list(),
                                         rules->list()};
      // Sealing must come before the conversion below, which writes the secrets as it finds them
      // in the records.
      services::seal_extension_secrets(records, *kept->encryption);
      out["extensions"] = json::to_value(records);
    }
  } catch (const std::exception& e) {
    // A store that fails to read ends the export, so no file is written that silently lacks a
    // part. Only an absent store is passed over.
    QLOG_ERROR("读取保存的查询、仪表板或扩展失败: {}", e.what());
    throw CommandError(fmt::format("导出设置失败: {}", e.what()));
  }
  return out;
}

// What an import file brings of the saved queries, dashboards and extensions, read before
// anything is stored; a part that cannot be read is skipped with a warning.
struct KeptImport {
  // Empty when the file has no such part or when the part could not be read; in both cases the
  // store is left as it is.
  std::optional<std::vector<services::SavedQuery>> saved_queries;
  std::optional<std::vector<models::Dashboard>> dashboards;
  std::optional<services::ExtensionRecords> extensions;
  std::vector<std::string> emptied;  // extension secrets this key cannot read
};

// Only a JSON error counts as a part to skip; another exception ends the import. The label is used
// in the warning alone.
template <typename T>
std::optional<T> read_part(const std::optional<boost::json::value>& value, const char* what) {
  if (!value) return std::nullopt;
  try {
    return json::from_value<T>(*value);
  } catch (const json::JsonError& e) {
    QLOG_WARN("{}格式错误，跳过导入: {}", what, e.what());
    return std::nullopt;
  }
}

KeptImport read_kept_import(CommandContext& c, const services::ImportDocument& doc) {
  KeptImport in;
  in.saved_queries = read_part<std::vector<services::SavedQuery>>(doc.saved_queries, "保存的查询");
  in.dashboards = read_part<std::vector<models::Dashboard>>(doc.dashboards, "仪表板");
  in.extensions = read_part<services::ExtensionRecords>(doc.extensions, "扩展");
  if (in.extensions) {
    auto kept = c.services().get<services::KeptStores>();
    // A malformed part is skipped, but extensions without a key end the import. import_settings
    // calls this before it stores anything, so nothing has changed yet.
    if (!kept || !kept->encryption) throw CommandError("导入扩展失败: 加密服务不可用");
    // The secrets are opened in place, and the labels of those that could not be read are
    // collected for the notice to the user.
    services::open_extension_secrets(*in.extensions, *kept->encryption, in.emptied);
  }
  return in;
}

// Stores what was read beside what is there (a record with the same id is replaced) and
// writes each store's file before the import is answered.
void apply_kept_import(CommandContext& c, KeptImport& in) {
  try {
    if (in.saved_queries) {
      auto store = c.service<services::SavedQueryStore>();
      keep_now(c, &services::KeptStores::saved_queries, [&] {
        // The lock lasts to the end of the callback, so other users see either none or all of the
        // imported queries. It is released before keep_now continues.
        auto locked = store->lock();
        // The records are moved out, here and in the parts below. After this function only the
        // emptied list of the import may still be used.
        for (auto& q : *in.saved_queries) locked->insert(std::move(q));
      });
    }
    if (in.dashboards) {
      auto store = c.service<services::DashboardStore>();
      keep_now(c, &services::KeptStores::dashboards, [&] {
        store->with_lock([&](services::DashboardStore::Dashboards& all) {
          for (auto& d : *in.dashboards) {
            // The key is copied first, because the dashboard that holds it is moved from in the
            // same call.
            std::string id = d.id;
            all.insert_or_assign(std::move(id), std::move(d));
          }
        });
      });
    }
    if (in.extensions) {
      // All four stores are fetched before the first record is put, so a failure to get one cannot
      // leave the others half filled.
      auto plugins = c.service<services::PluginStore>();
      auto apis = c.service<services::ApiIntegrationStore>();
      auto webhooks = c.service<services::WebhookStore>();
      auto rules = c.service<services::AutomationStore>();
      // One keep_now covers the four stores, as they are kept together as the extensions.
      keep_now(c, &services::KeptStores::extensions, [&] {
        for (auto& r : in.extensions->plugins) plugins->put(std::move(r));
        for (auto& r : in.extensions->api_integrations) apis->put(std::move(r));
        for (auto& r : in.extensions->webhooks) webhooks->put(std::move(r));
        for (auto& r : in.extensions->automation_rules) rules->put(std::move(r));
      });
    }
  } catch (const utils::LockPoisoned& e) {
    // Only a poisoned lock is translated here; a failed write reaches the caller with its own
    // error.
    QLOG_ERROR("导入保存的查询、仪表板或扩展失败: {}", e.what());
    throw CommandError("存储访问失败");
  }
}

std::string export_settings(CommandContext& c) {
  auto store = c.service<app::SettingsStorage>();
  auto preferences_store = c.service<app::PreferencesStorage>();
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("导出设置到文件");
  // Each store is copied under its own lock, one after the other. No two of these locks are held
  // together, and the export is not a picture of one single moment across the stores.
  AppSettings settings = with_locked(*store, kStoreLock, [](AppSettings& s) { return s; });

  std::vector<models::ConnectionConfig> connections;
  try {
    auto connection_store = c.services().get<services::ConnectionStore>();
    // Thrown inside the try so that a missing service takes the same way as a failed read: it is
    // logged, and the answer carries this text after the common prefix.
    if (!connection_store) throw std::runtime_error("连接服务不可用");
    connections = connection_store->list_configs();
  } catch (const std::exception& e) {
    QLOG_ERROR("获取连接配置失败: {}", e.what());
    throw CommandError(fmt::format("获取连接配置失败: {}", e.what()));
  }

  models::UserPreferences preferences = with_locked(*preferences_store, kPreferencesLock,
                                                    [](models::UserPreferences& p) { return p; });

  std::string text;
  try {
    // The text is complete before a path is asked for or a file opened, so a failure here costs
    // the user no dialog and leaves an existing file untouched.
    text = services::render_export(settings, connections, preferences, time::now(),
                                   kept_for_export(c));
  } catch (const std::exception& e) {
    QLOG_ERROR("序列化设置失败: {}", e.what());
    throw CommandError("导出设置失败");
  }

  // Without a desktop the dialog can only cancel: the interface then asks for the path itself
  // and passes it, and no dialog is shown.
  auto chosen = c.opt<std::string>("filePath");
  if (!chosen)
    chosen = access->shell.dialogs().save_file(
        "导出配置文件", services::export_file_name(std::chrono::system_clock::now()),
        config_filters());
  // No path at this point means the dialog was cancelled. That is answered as an error, so the
  // caller can tell it from a finished export.
  if (!chosen) {
    QLOG_INFO("用户取消了配置导出");
    throw CommandError("用户取消了导出操作");
  }
  // The check applies to both sources, a path passed as an argument and one chosen in the dialog.
  if (!services::is_local_path(*chosen)) throw CommandError("无效的文件路径");
  try {
    services::write_export_file(*chosen, text);
  } catch (const std::exception& e) {
    QLOG_ERROR("写入配置文件失败: {}: {}", text::quote_path(*chosen), e.what());
    throw CommandError(fmt::format("写入文件失败: {}", e.what()));
  }
  QLOG_INFO("配置已导出到: {}", text::quote_path(*chosen));
  return "null";
}

// The connections of an import file, read and decrypted with this installation's key;
// nothing when the list is unreadable. A secret that does not decrypt is left empty and the
// connection's name goes into `needs_secret`.
std::optional<std::vector<models::ConnectionConfig>> read_import_connections(
    const boost::json::value& value, services::ConnectionStore& store,
    std::vector<std::string>& needs_secret) {
  std::vector<models::ConnectionConfig> stored;
  // The list is read as a whole: one entry that cannot be decoded gives up all connections, while
  // the rest of the import goes on.
  try {
    stored = json::from_value<std::vector<models::ConnectionConfig>>(value);
  } catch (const json::JsonError&) {
    QLOG_WARN("连接配置格式错误，跳过连接配置导入");
    return std::nullopt;
  }
  std::vector<models::ConnectionConfig> plain;
  plain.reserve(stored.size());
  for (const auto& config : stored) {
    auto imported = store.decrypt_for_import(config);
    // The connection is still imported, without the lost secrets. One with two unreadable secrets
    // gets one warning that names both, and its name is listed once.
    if (!imported.emptied.empty()) {
      QLOG_WARN("连接 '{}' 的 {} 无法用本机密钥解密，已置空，需要重新输入", config.name,
                fmt::join(imported.emptied, "、"));
      needs_secret.push_back(config.name);
    }
    plain.push_back(std::move(imported.plain));
  }
  return plain;
}

// Sends a warning notification to every window; a failure to send is only logged.
void notify_warning(app::ShellAccess& access, std::string title, std::string message) {
  services::NotificationRequest request;
  request.title = std::move(title);
  request.message = std::move(message);
  request.notification_type = "warning";
  // The imported records are already stored when a notice is sent, so a failure here must not make
  // the whole import look failed.
  try {
    access.shell.emit_all("notification", json::write(request));
  } catch (const std::exception& e) {
    QLOG_ERROR("发送通知失败: {}", e.what());
  }
}

// Tells the interface which imported connections need their secrets typed again.
void notify_secrets_needed(app::ShellAccess& access, const std::vector<std::string>& names) {
  notify_warning(
      access, "部分连接需要重新输入密码",
      fmt::format("以下连接的密码或令牌无法在本机解密，请重新输入: {}", fmt::join(names, ", ")));
}

// Tells the interface which imported extension secrets must be typed again.
void notify_extension_secrets_needed(app::ShellAccess& access,
                                     const std::vector<std::string>& labels) {
  notify_warning(
      access, "部分扩展需要重新输入密钥",
      fmt::format("以下扩展的密钥无法在本机解密，已置空，请重新输入: {}", fmt::join(labels, ", ")));
}

std::string import_settings(CommandContext& c) {
  // The services are fetched before the dialog opens, so trouble with one of them shows up before
  // the user has chosen a file.
  auto store = c.service<app::SettingsStorage>();
  auto preferences_store = c.service<app::PreferencesStorage>();
  auto persistence = c.service<app::PersistenceService>();
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("从文件导入设置");

  auto chosen = c.opt<std::string>("filePath");
  if (!chosen) chosen = access->shell.dialogs().open_file("导入配置文件", config_filters());
  if (!chosen) {
    QLOG_INFO("用户取消了配置导入");
    throw CommandError("用户取消了导入操作");
  }
  if (!services::is_local_path(*chosen)) throw CommandError("无效的文件路径");
  const std::string& path = *chosen;

  std::string content;
  try {
    content = services::read_import_file(path);
  } catch (const std::exception& e) {
    QLOG_ERROR("读取配置文件失败: {}: {}", text::quote_path(path), e.what());
    throw CommandError(fmt::format("读取文件失败: {}", e.what()));
  }
  boost::json::value root;
  try {
    root = json::parse_value(content);
  } catch (const json::JsonError&) {
    throw CommandError("配置文件格式无效");
  }
  auto doc = services::split_import(root);

  AppSettings settings;
  // The settings are the one part whose bad format ends the import; connections, preferences and
  // the kept records are skipped with a warning instead. The flag for the file's format only
  // selects the log text.
  try {
    settings = json::from_value<AppSettings>(doc.settings);
  } catch (const json::JsonError& e) {
    if (doc.new_format)
      QLOG_ERROR("解析新格式配置失败: {}", e.what());
    else
      QLOG_ERROR("解析旧格式配置失败: {}", e.what());
    throw CommandError("配置文件格式错误");
  }

  // Everything is read and checked before anything is replaced.
  std::shared_ptr<services::ConnectionStore> connection_store;
  std::optional<std::vector<models::ConnectionConfig>> connections;
  std::vector<std::string> needs_secret;
  // The connection service is needed only when the file carries connections, so a file without
  // them can be imported even if the service is unavailable.
  if (doc.connections) {
    connection_store = c.services().get<services::ConnectionStore>();
    if (!connection_store) {
      QLOG_ERROR("导入连接配置失败: {}", "连接服务不可用");
      throw CommandError("导入连接配置失败: 连接服务不可用");
    }
    // An unreadable list comes back empty-handed, and the step that replaces the connections is
    // then skipped, which keeps the present ones.
    connections = read_import_connections(*doc.connections, *connection_store, needs_secret);
  }
  KeptImport kept = read_kept_import(c, doc);
  std::optional<models::UserPreferences> preferences;
  if (doc.preferences) {
    try {
      preferences = json::from_value<models::UserPreferences>(*doc.preferences);
    } catch (const json::JsonError&) {
      QLOG_WARN("用户偏好设置格式错误，跳过导入");
    }
  }

  // Storing begins here. The present connections are replaced, not merged as the saved queries
  // are: a readable but empty list is passed on too and leaves no connections of the former set.
  if (connections) {
    QLOG_INFO("导入 {} 个连接配置", connections->size());
    try {
      connection_store->replace_all(*connections);
    } catch (const std::exception& e) {
      QLOG_ERROR("导入连接配置失败: {}", e.what());
      throw CommandError(fmt::format("导入连接配置失败: {}", e.what()));
    }
    for (const auto& config : *connections) QLOG_INFO("成功导入连接配置: {}", config.name);
    if (!needs_secret.empty()) notify_secrets_needed(*access, needs_secret);
  }

  // Comes after the connections are in place; an error from here on does not take them back.
  apply_kept_import(c, kept);
  if (!kept.emptied.empty()) {
    QLOG_WARN("以下扩展的密钥无法用本机密钥解密，已置空，需要重新输入: {}",
              fmt::join(kept.emptied, "、"));
    notify_extension_secrets_needed(*access, kept.emptied);
  }

  if (preferences) {
    QLOG_INFO("导入用户偏好设置");
    // Follows the rule of save_then_keep for the preferences: under the lock, the file is written
    // first, and memory changes only when that worked.
    auto error = with_locked(*preferences_store, kPreferencesLock, [&](models::UserPreferences& p) {
      auto failed = services::save_user_preferences(*persistence, *preferences);
      if (!failed) p = *preferences;
      return failed;
    });
    if (error) throw CommandError(*error);
    QLOG_INFO("用户偏好设置导入成功");
  }

  // The settings come last, so an error in an earlier step leaves them as they were. They are
  // passed as a copy, because the answer below still writes them out.
  auto error = with_locked(*store, kStoreLock, [&](AppSettings& s) {
    return save_then_keep(*persistence, s, settings);
  });
  if (error) throw CommandError(*error);
  QLOG_INFO("完整配置导入成功: {}", text::quote_path(path));
  return json::write(settings);
}

// The text depends on neither arguments nor stores, so it can be answered on the lane without a
// snapshot.
std::string get_settings_schema(CommandContext&) {
  return services::settings_schema_json();
}

}  // namespace

// Rows marked Runs::Lane are the reads that need no lock: they answer from a snapshot or from
// fixed text. Handlers that wait for a lock, write a file or open a dialog carry no such mark, and
// a new row should follow the same division so that the lane is not held up.
std::vector<app::CommandRow> settings_commands() {
  return {
      {"get_app_settings", get_app_settings, app::Runs::Lane},
      {"update_app_settings", update_app_settings},
      {"reset_app_settings", reset_app_settings},
      {"update_general_settings", update_general_settings},
      {"update_editor_settings", update_editor_settings},
      {"get_query_settings", get_query_settings, app::Runs::Lane},
      {"update_query_settings", update_query_settings},
      {"update_visualization_settings", update_visualization_settings},
      {"update_security_settings", update_security_settings},
      {"update_controller_settings", update_controller_settings},
      {"get_controller_settings", get_controller_settings, app::Runs::Lane},
      {"update_monitoring_settings", update_monitoring_settings},
      {"get_monitoring_settings", get_monitoring_settings, app::Runs::Lane},
      {"save_language_preference", save_language_preference},
      {"get_settings_schema", get_settings_schema, app::Runs::Lane},
      {"update_menu_language", update_menu_language},
      {"export_settings", export_settings},
      {"import_settings", import_settings},
  };
}

}  // namespace quorvanta::commands
