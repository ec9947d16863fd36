/*
 * Saves the settings and preferences records, measures how often preferences are updated, and
 * builds the JSON texts the settings pages show. Both saves run through save_record(), which turns
 * a failed write or a poisoned lock into an answer text instead of an exception. The JSON builders
 * fill Boost.JSON objects and hand them to the same writer. The one state kept here between calls
 * is the process-wide update rate.
 */
#include "services/stores/settings_service.hpp"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "services/menus/shortcuts.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

// The default target of this code's log lines; what concerns user preferences names
// kUserExperience itself through QV_LOG_AS.
QLOG_TARGET(quorvanta::log_modules::kSettings);

namespace quorvanta::services {
namespace {

// The shared save: persistence lock, atomic pretty write, the family's texts.
template <typename T>
std::optional<std::string> save_record(PersistenceGuard& persistence, std::string_view file,
                                       const T& record, std::string_view target,
                                       const char* done_text, const char* failed_log,
                                       const char* failed_answer) {
  // The outer try answers for a lock that cannot be taken, the inner one for a write that fails.
  // Catching the write error while the manager is still held keeps it from unwinding through the
  // lock, which would poison it for later saves.
  try {
    auto manager = persistence.lock();
    try {
      manager->write_json_file(file, record);
    } catch (const utils::PersistenceError& e) {
      // The texts arrive as parameters, so fmt checks them only when they are used. The two
      // failure texts take the error as their single {} argument, and a text asking for more
      // arguments would throw here.
      QV_LOG_AS(target, Error, fmt::runtime(failed_log), e.what());
      return fmt::format(fmt::runtime(failed_answer), e.what());
    }
  } catch (const utils::LockPoisoned& e) {
    QV_LOG_AS(target, Error, "获取持久化管理器锁失败: {}", e.what());
    return std::string("持久化管理器访问失败");
  }
  QV_LOG_AS(target, Debug, fmt::runtime(done_text));
  return std::nullopt;
}

// The characters are copied into the array, so the views need to live only for the call.
boost::json::array texts(std::initializer_list<std::string_view> items) {
  boost::json::array a;
  for (auto s : items) a.emplace_back(boost::json::string_view(s.data(), s.size()));
  return a;
}

boost::json::array numbers(std::initializer_list<std::uint64_t> items) {
  boost::json::array a;
  for (auto n : items) a.emplace_back(n);
  return a;
}

}  // namespace

std::optional<std::string> save_app_settings(PersistenceGuard& persistence,
                                             const models::AppSettings& settings) {
  return save_record(persistence, "app_settings.json", settings, log_modules::kSettings,
                     "应用设置已持久化到文件", "保存应用设置到文件失败: {}", "保存设置失败: {}");
}

std::optional<std::string> save_user_preferences(PersistenceGuard& persistence,
                                                 const models::UserPreferences& preferences) {
  return save_record(persistence, "user_preferences.json", preferences,
                     log_modules::kUserExperience, "用户偏好已持久化到文件",
                     "保存用户偏好到文件失败: {}", "保存偏好失败: {}");
}

std::uint64_t PreferencesUpdateRate::system_seconds() {
  // A clock set before 1970 gives a negative count, which would become a huge number if cast to
  // unsigned; it is answered as 0.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Works without a lock: each counter is changed by one atomic step, so concurrent calls get
// different numbers and each swaps its second for the one stored before it. The two steps are
// separate, so the call with the higher number may not be the one that stored its second last.
PreferencesUpdateRate::Observation PreferencesUpdateRate::observe() {
  std::uint64_t now = clock_();
  std::uint32_t count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t last = last_.exchange(now, std::memory_order_relaxed);
  // A clock that went back gives 0 rather than an unsigned wrap.
  std::uint64_t elapsed = now > last ? now - last : 0;
  Observation o{};
  o.count = count;
  o.elapsed = elapsed;
  // A stored 0 means no earlier call, so the first is never frequent although its elapsed is the
  // whole time since the epoch. After a call at second 100, one at 103 has elapsed 3 and is
  // frequent, and one at 105 has elapsed 5 and is not.
  o.frequent = last != 0 && elapsed < kWindowSeconds;
  // Also true when the clock went back: 98 after 100 gives elapsed 0, frequent and same_second.
  o.same_second = o.frequent && now <= last;
  // True for calls 100, 200 and so on. When the count wraps, call 4294967200 is followed 96 calls
  // later by number 0, which counts as well.
  o.statistics = count % kStatisticsEvery == 0;
  return o;
}

PreferencesUpdateRate& process_update_rate() {
  // Built at the first call, which C++ makes thread-safe, and shared by all callers from then on.
  static PreferencesUpdateRate rate;
  return rate;
}

std::string panel_sizes_text(const std::map<std::string, double>& sizes) {
  std::string out = "{";
  bool first = true;
  // The map gives the keys in sorted order, so equal sizes give equal text; an empty map gives {}.
  // Keys are escaped, so a quote inside one does not end it early.
  for (const auto& [key, value] : sizes) {
    if (!first) out += ", ";
    first = false;
    json::append_escaped(out, key);
    out += ": ";
    json::append_double(out, value);
  }
  out += "}";
  return out;
}

std::string settings_schema_json() {
  QLOG_DEBUG("获取设置模式");
  boost::json::object o;
  o["themes"] = texts({"light", "dark", "system"});
  // Keep in step with is_supported_language(), which names the same languages separately.
  o["languages"] = texts({"zh-CN", "en-US"});
  o["font_sizes"] = numbers({10, 12, 14, 16, 18, 20, 24});
  o["font_families"] = texts({"Monaco, 'Courier New', monospace", "'Fira Code', monospace",
                              "'Source Code Pro', monospace", "'JetBrains Mono', monospace"});
  o["tab_sizes"] = numbers({2, 4, 8});
  o["timeout_options"] = numbers({5000, 10000, 30000, 60000, 120000});
  o["max_results_options"] = numbers({1000, 5000, 10000, 50000, 100000});
  o["chart_types"] = texts({"line", "bar", "pie", "area", "scatter"});
  // The schemes of the menu's style items (theme_<scheme>), in their order.
  o["color_schemes"] = texts({"default", "shadcn", "slate", "indigo", "emerald", "blue", "green",
                              "red", "orange", "purple", "rose", "yellow", "violet"});
  o["refresh_intervals"] = numbers({1000, 2000, 5000, 10000, 30000, 60000});
  o["session_timeouts"] = numbers({300, 600, 1800, 3600, 7200});
  return json::write_value(o);
}

std::vector<models::KeyboardShortcut> default_shortcuts() {
  QV_LOG_AS(log_modules::kUserExperience, Debug, "获取默认键盘快捷键");
  std::vector<models::KeyboardShortcut> out;
  // The rows are copied into strings of their own, so callers may change the list without touching
  // the table. The closing true marks the shortcut as enabled.
  for (const auto& row : shortcut_table())
    out.push_back(models::KeyboardShortcut{std::string(row.id), std::string(row.name),
                                           std::string(row.description), shortcut_keys(row.keys),
                                           std::string(row.category), true});
  return out;
}

// An unknown topic is no error: it gets a document of its own with a title and a content, so a
// caller can show the answer without checking the topic first.
std::string help_content_json(std::string_view topic) {
  boost::json::object o;
  if (topic == "query") {
    o["title"] = "查询语法";
    o["content"] = "InfluxDB 查询语法帮助...";
    o["examples"] = texts({"SELECT * FROM measurement",
                           "SELECT mean(value) FROM measurement WHERE time > now() - 1h GROUP BY "
                           "time(5m)"});
  } else if (topic == "connections") {
    o["title"] = "连接管理";
    o["content"] = "如何管理数据库连接...";
    o["steps"] = texts({"点击新建连接按钮", "填写连接信息", "测试连接", "保存连接"});
  } else if (topic == "shortcuts") {
    o["title"] = "键盘快捷键";
    o["content"] = "这里是键盘快捷键的帮助内容...";
    boost::json::array list;
    // Taken from default_shortcuts(), so the help follows the shortcut table without a second list
    // to maintain.
    for (const auto& s : default_shortcuts()) list.push_back(json::to_value(s));
    o["shortcuts"] = std::move(list);
  } else {
    o["title"] = "帮助";
    o["content"] = "未找到相关帮助内容";
  }
  return json::write_value(o);
}

std::string app_statistics_json() {
  // The figures are constants; lastUsed alone is computed, so two calls differ only there. The
  // inner objects are filled first and then moved into their parents, so they must not be used
  // after that.
  boost::json::object adoption;
  adoption["autoSave"] = true;
  adoption["darkMode"] = true;
  adoption["notifications"] = false;
  adoption["shortcuts"] = true;
  boost::json::array most_used;
  for (auto [name, usage] : std::initializer_list<std::pair<const char*, double>>{
           {"查询执行", 45.2}, {"数据可视化", 28.7}, {"连接管理", 15.3}, {"数据导出", 10.8}}) {
    boost::json::object item;
    item["name"] = name;
    item["usage"] = usage;
    most_used.push_back(std::move(item));
  }
  boost::json::object features;
  features["featureAdoption"] = std::move(adoption);
  features["mostUsedFeatures"] = std::move(most_used);

  boost::json::object performance;
  // The u suffix stores these as unsigned integers, while the rates beside them are doubles.
  performance["averageQueryTime"] = 245u;
  performance["cacheHitRate"] = 85.2;
  performance["errorRate"] = 1.5;
  performance["successRate"] = 98.5;

  boost::json::object usage;
  usage["averageSessionDuration"] = 1800u;
  usage["lastUsed"] = time::format_rfc3339(time::now(), time::Offset::Z);
  usage["totalConnections"] = 12u;
  usage["totalQueries"] = 2847u;
  usage["totalSessions"] = 156u;

  boost::json::object o;
  o["features"] = std::move(features);
  o["performance"] = std::move(performance);
  o["usage"] = std::move(usage);
  return json::write_value(o);
}

// Only the listed types can be switched off. Anything else, such as "warning" or an empty type,
// passes, so a new type is shown until it gets a line here.
bool notification_allowed(const models::NotificationSettings& settings, std::string_view type) {
  if (type == "query_completion") return settings.query_completion;
  if (type == "connection_status") return settings.connection_status;
  if (type == "system_alert") return settings.system_alerts;
  if (type == "export_completion") return settings.export_completion;
  return true;
}

// The match is exact, case included: "zh-cn" or a bare "en" is refused.
bool is_supported_language(std::string_view language) {
  return language == "zh-CN" || language == "en-US";
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::NotificationAction;
using quorvanta::services::NotificationRequest;

// Ties each JSON key to its member; a member added to the struct needs an entry here to be part of
// the record.
constexpr auto kActionFields = std::make_tuple(
    field("id", &NotificationAction::id), field("label", &NotificationAction::label),
    field("action_type", &NotificationAction::action_type));

constexpr auto kRequestFields = std::make_tuple(
    field("title", &NotificationRequest::title), field("message", &NotificationRequest::message),
    field("notification_type", &NotificationRequest::notification_type),
    field("duration", &NotificationRequest::duration),
    field("actions", &NotificationRequest::actions));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::NotificationAction, "NotificationAction", kActionFields)
QV_JSON_RECORD_IMPL(quorvanta::services::NotificationRequest, "NotificationRequest", kRequestFields)
