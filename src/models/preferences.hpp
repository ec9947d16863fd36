#pragma once
// The user preferences (user_preferences.json): keyboard shortcuts, notification switches,
// accessibility options, the workspace layout and logging options of the interface.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct KeyboardShortcut {
  std::string id;  // the action, such as "new_connection"
  std::string name;
  std::string description;
  std::vector<std::string> keys;  // such as "Ctrl", "Shift", "F"
  std::string category;
  bool enabled = false;

  bool operator==(const KeyboardShortcut&) const = default;
};

struct NotificationSettings {
  bool enabled = true;  // master switch
  bool query_completion = true;
  bool connection_status = true;
  bool system_alerts = true;
  bool export_completion = true;
  bool sound = false;
  bool desktop = true;  // whether a desktop notification is shown
  std::string position = "bottomRight";

  bool operator==(const NotificationSettings&) const = default;
};

struct AccessibilitySettings {
  bool high_contrast = false;
  std::string font_size = "medium";
  std::string font_family = "system";
  bool reduced_motion = false;
  bool screen_reader = false;
  bool keyboard_navigation = true;

  bool operator==(const AccessibilitySettings&) const = default;
};

// Panel sizes and positions are percentages keyed by panel name.
struct WorkspaceSettings {
  std::string layout = "comfortable";
  std::map<std::string, double> panel_sizes;
  // Left out of the JSON form when absent.
  std::optional<std::map<std::string, double>> panel_positions =
      std::map<std::string, double>{{"left-panel", 25.0}, {"bottom-panel", 40.0}};
  std::vector<std::string> open_tabs;
  std::vector<std::string> pinned_queries;
  std::vector<std::string> recent_files;
  bool restore_tabs_on_startup = true;

  bool operator==(const WorkspaceSettings&) const = default;
};

// Kept for the interface; the backend log does not follow these.
struct LoggingSettings {
  std::string level = "ERROR";
  bool enable_file_logging = true;
  std::uint32_t max_file_size_mb = 10;
  std::uint32_t max_files = 5;

  bool operator==(const LoggingSettings&) const = default;
};

// A default-constructed record holds every default (an empty shortcut list).
struct UserPreferences {
  std::vector<KeyboardShortcut> shortcuts;
  NotificationSettings notifications;
  AccessibilitySettings accessibility;
  WorkspaceSettings workspace;
  LoggingSettings logging;  // default_logging_settings() when missing on reading

  bool operator==(const UserPreferences&) const = default;
};

UserPreferences default_user_preferences();
LoggingSettings default_logging_settings();

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::KeyboardShortcut);
QV_JSON_RECORD(quorvanta::models::NotificationSettings);
QV_JSON_RECORD(quorvanta::models::AccessibilitySettings);
QV_JSON_RECORD(quorvanta::models::WorkspaceSettings);
QV_JSON_RECORD(quorvanta::models::LoggingSettings);
QV_JSON_RECORD(quorvanta::models::UserPreferences);
