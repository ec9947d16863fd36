/*
 * Works out the interface language from the environment and ties the settings structs to their
 * JSON keys. Constructing a GeneralSettings runs detect_system_language(), which passes the first
 * usable environment entry to language_from_preferred(). The second half holds one table of key
 * and member pairs per struct, which the macros at the end take up together with the struct's
 * name. The default values themselves stand in the header, not in the tables.
 */
#include "models/settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace quorvanta::models {
namespace {

// Gives the raw text, such as "zh_CN.UTF-8", or an empty string when no variable holds anything;
// language_from_preferred() turns that into "en-US".
std::string first_preferred_language() {
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view first(list);
    // With no ':' find() gives npos and substr() keeps the whole text. An empty first entry, as in
    // ":zh", does not lead to the second one but on to the locale variables.
    first = first.substr(0, first.find(':'));
    if (!first.empty()) return std::string(first);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so the next one is tried.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

std::string language_from_preferred(std::string_view preferred) {
  std::string_view text = text::trim_unicode(preferred);
  // "zh_TW.UTF-8" is cut to "zh" and gives "zh-CN", so regional variants are not told apart.
  // "C.UTF-8" is cut to "C" and gives "en-US", as does a three-letter code such as "zho".
  std::string_view part = text.substr(0, text.find_first_of("-_.@"));
  // Folds ASCII letters by hand, so the result does not depend on the C locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (part.size() == 2 && lower(part[0]) == 'z' && lower(part[1]) == 'h') return "zh-CN";
  return "en-US";
}

std::string detect_system_language() {
  return language_from_preferred(first_preferred_language());
}

// The environment is read again on each call, through the initializer of
// GeneralSettings::language, so two calls can differ if it changed in between.
AppSettings default_app_settings() {
  return AppSettings{};
}

// Doubled braces are fmt's escape for a literal one. The arguments are matched to the placeholders
// by position, so a new flag must be added at the same place in both lists.
std::string to_text(const ControllerSettings& c) {
  return fmt::format(
      "ControllerSettings {{ allow_delete_statements: {}, allow_drop_statements: {}, "
      "allow_dangerous_operations: {}, require_confirmation_for_delete: {}, "
      "require_confirmation_for_drop: {} }}",
      c.allow_delete_statements, c.allow_drop_statements, c.allow_dangerous_operations,
      c.require_confirmation_for_delete, c.require_confirmation_for_drop);
}

}  // namespace quorvanta::models

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

// The strings are the JSON keys and are independent of the member names: renaming a member leaves
// the stored form alone, while changing a string changes it.
constexpr auto kGeneralFields = std::make_tuple(
    field("theme", &GeneralSettings::theme), field("language", &GeneralSettings::language),
    field("startup_connection", &GeneralSettings::startup_connection));

constexpr auto kEditorFields = std::make_tuple(field("font_size", &EditorSettings::font_size),
                                               field("font_family", &EditorSettings::font_family),
                                               field("tab_size", &EditorSettings::tab_size),
                                               field("word_wrap", &EditorSettings::word_wrap),
                                               field("line_numbers", &EditorSettings::line_numbers),
                                               field("minimap", &EditorSettings::minimap));

// The keys carry no units: timeout here is in milliseconds, whereas session_timeout in the
// security table is in seconds.
constexpr auto kQueryFields = std::make_tuple(
    field("timeout", &QuerySettings::timeout), field("max_results", &QuerySettings::max_results),
    field("auto_complete", &QuerySettings::auto_complete),
    field("syntax_highlight", &QuerySettings::syntax_highlight),
    field("format_on_save", &QuerySettings::format_on_save),
    field("enable_lazy_loading", &QuerySettings::enable_lazy_loading),
    field("lazy_loading_batch_size", &QuerySettings::lazy_loading_batch_size));

constexpr auto kVisualizationFields =
    std::make_tuple(field("default_chart_type", &VisualizationSettings::default_chart_type),
                    field("refresh_interval", &VisualizationSettings::refresh_interval),
                    field("max_data_points", &VisualizationSettings::max_data_points),
                    field("color_scheme", &VisualizationSettings::color_scheme));

constexpr auto kControllerFields = std::make_tuple(
    field("allow_delete_statements", &ControllerSettings::allow_delete_statements),
    field("allow_drop_statements", &ControllerSettings::allow_drop_statements),
    field("allow_dangerous_operations", &ControllerSettings::allow_dangerous_operations),
    field("require_confirmation_for_delete", &ControllerSettings::require_confirmation_for_delete),
    field("require_confirmation_for_drop", &ControllerSettings::require_confirmation_for_drop));

// The controller is a record of its own, so its flags are nested under security.controller rather
// than standing beside these keys.
constexpr auto kSecurityFields =
    std::make_tuple(field("encrypt_connections", &SecuritySettings::encrypt_connections),
                    field("session_timeout", &SecuritySettings::session_timeout),
                    field("require_confirmation", &SecuritySettings::require_confirmation),
                    field("controller", &SecuritySettings::controller));

constexpr auto kMonitoringFields =
    std::make_tuple(field("default_mode", &MonitoringSettings::default_mode),
                    field("auto_refresh_interval", &MonitoringSettings::auto_refresh_interval),
                    field("enable_auto_refresh", &MonitoringSettings::enable_auto_refresh),
                    field("remote_metrics_timeout", &MonitoringSettings::remote_metrics_timeout),
                    field("fallback_to_local", &MonitoringSettings::fallback_to_local));

// The top level holds sections only; each member's type has its own table above.
constexpr auto kAppSettingsFields = std::make_tuple(
    field("general", &AppSettings::general), field("editor", &AppSettings::editor),
    field("query", &AppSettings::query), field("visualization", &AppSettings::visualization),
    field("security", &AppSettings::security), field("monitoring", &AppSettings::monitoring));

}  // namespace

// These stand outside the namespaces and name the types in full. Each must be given the table of
// its own struct, and the tables have to be declared before this point.
QV_JSON_RECORD_IMPL(quorvanta::models::GeneralSettings, "GeneralSettings", kGeneralFields)
QV_JSON_RECORD_IMPL(quorvanta::models::EditorSettings, "EditorSettings", kEditorFields)
QV_JSON_RECORD_IMPL(quorvanta::models::QuerySettings, "QuerySettings", kQueryFields)
QV_JSON_RECORD_IMPL(quorvanta::models::VisualizationSettings, "VisualizationSettings",
                    kVisualizationFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ControllerSettings, "ControllerSettings", kControllerFields)
QV_JSON_RECORD_IMPL(quorvanta::models::SecuritySettings, "SecuritySettings", kSecurityFields)
QV_JSON_RECORD_IMPL(quorvanta::models::MonitoringSettings, "MonitoringSettings", kMonitoringFields)
QV_JSON_RECORD_IMPL(quorvanta::models::AppSettings, "AppSettings", kAppSettingsFields)
