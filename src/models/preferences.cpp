/*
 * Supplies the default preferences and binds the preference records to JSON. The defaults are the
 * member initialisers of the structs, so a changed initialiser changes what both functions return.
 * UserPreferences nests the other records, and its logging section falls back to
 * default_logging_settings when it is missing on reading.
 */
#include "models/preferences.hpp"

namespace quorvanta::models {

// The result has no shortcuts, but its panel_positions are present, with left-panel at 25 and
// bottom-panel at 40.
UserPreferences default_user_preferences() {
  return UserPreferences{};
}

LoggingSettings default_logging_settings() {
  return LoggingSettings{};
}

}  // namespace quorvanta::models

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

// A KeyboardShortcut built in code starts with enabled false, unlike the notification switches, so
// its maker has to turn it on.
constexpr auto kShortcutFields = std::make_tuple(
    field("id", &KeyboardShortcut::id), field("name", &KeyboardShortcut::name),
    field("description", &KeyboardShortcut::description), field("keys", &KeyboardShortcut::keys),
    field("category", &KeyboardShortcut::category), field("enabled", &KeyboardShortcut::enabled));

// The master switch "enabled" is stored beside the single switches and does not change them: with
// it off, query_completion can still read true.
constexpr auto kNotificationFields = std::make_tuple(
    field("enabled", &NotificationSettings::enabled),
    field("query_completion", &NotificationSettings::query_completion),
    field("connection_status", &NotificationSettings::connection_status),
    field("system_alerts", &NotificationSettings::system_alerts),
    field("export_completion", &NotificationSettings::export_completion),
    field("sound", &NotificationSettings::sound), field("desktop", &NotificationSettings::desktop),
    field("position", &NotificationSettings::position));

// font_size is a word such as "medium", not a number of points.
constexpr auto kAccessibilityFields =
    std::make_tuple(field("high_contrast", &AccessibilitySettings::high_contrast),
                    field("font_size", &AccessibilitySettings::font_size),
                    field("font_family", &AccessibilitySettings::font_family),
                    field("reduced_motion", &AccessibilitySettings::reduced_motion),
                    field("screen_reader", &AccessibilitySettings::screen_reader),
                    field("keyboard_navigation", &AccessibilitySettings::keyboard_navigation));

// panel_positions is the one optional member: reset, it vanishes from the JSON, while an empty map
// is still written. That differs from a fresh WorkspaceSettings, which carries two positions.
constexpr auto kWorkspaceFields =
    std::make_tuple(field("layout", &WorkspaceSettings::layout),
                    field("panel_sizes", &WorkspaceSettings::panel_sizes),
                    field("panel_positions", &WorkspaceSettings::panel_positions).omit_if_absent(),
                    field("open_tabs", &WorkspaceSettings::open_tabs),
                    field("pinned_queries", &WorkspaceSettings::pinned_queries),
                    field("recent_files", &WorkspaceSettings::recent_files),
                    field("restore_tabs_on_startup", &WorkspaceSettings::restore_tabs_on_startup));

constexpr auto kLoggingFields =
    std::make_tuple(field("level", &LoggingSettings::level),
                    field("enable_file_logging", &LoggingSettings::enable_file_logging),
                    field("max_file_size_mb", &LoggingSettings::max_file_size_mb),
                    field("max_files", &LoggingSettings::max_files));

// Only logging has a fallback of its own here; the other four sections are declared without one. A
// section added later needs the same def() if preferences saved without it are to get a default.
constexpr auto kPreferencesFields = std::make_tuple(
    field("shortcuts", &UserPreferences::shortcuts),
    field("notifications", &UserPreferences::notifications),
    field("accessibility", &UserPreferences::accessibility),
    field("workspace", &UserPreferences::workspace),
    field("logging", &UserPreferences::logging).def([] { return default_logging_settings(); }));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::KeyboardShortcut, "KeyboardShortcut", kShortcutFields)
QV_JSON_RECORD_IMPL(quorvanta::models::NotificationSettings, "NotificationSettings",
                    kNotificationFields)
QV_JSON_RECORD_IMPL(quorvanta::models::AccessibilitySettings, "AccessibilitySettings",
                    kAccessibilityFields)
QV_JSON_RECORD_IMPL(quorvanta::models::WorkspaceSettings, "WorkspaceSettings", kWorkspaceFields)
QV_JSON_RECORD_IMPL(quorvanta::models::LoggingSettings, "LoggingSettings", kLoggingFields)
QV_JSON_RECORD_IMPL(quorvanta::models::UserPreferences, "UserPreferences", kPreferencesFields)
