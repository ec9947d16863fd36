#pragma once
// The application settings (app_settings.json): six sections, the statement controller among
// them. The core acts only on the language, the theme, the colour scheme and the controller's
// allow flags; everything else is kept for the interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace quorvanta::models {

// "zh-CN" when the user's first preferred language is Chinese, else "en-US". On Linux the
// preferred languages come from LANGUAGE (first entry), then LC_ALL, LC_MESSAGES and LANG.
std::string detect_system_language();
// The rule behind detect_system_language, applied to one preferred-language text: trimmed,
// cut at the first "-", "_", "." or "@", and "zh" in any ASCII case gives "zh-CN".
std::string language_from_preferred(std::string_view preferred);

struct GeneralSettings {
  std::string theme = "system";
  std::string language = detect_system_language();
  std::optional<std::string> startup_connection;  // id of a saved connection

  bool operator==(const GeneralSettings&) const = default;
};

struct EditorSettings {
  std::uint32_t font_size = 14;
  std::string font_family = "Monaco, 'Courier New', monospace";
  std::uint32_t tab_size = 2;
  bool word_wrap = true;
  bool line_numbers = true;
  bool minimap = true;

  bool operator==(const EditorSettings&) const = default;
};

struct QuerySettings {
  std::uint32_t timeout = 30000;  // milliseconds
  std::uint32_t max_results = 10000;
  bool auto_complete = true;
  bool syntax_highlight = true;
  bool format_on_save = false;
  bool enable_lazy_loading = true;
  std::uint32_t lazy_loading_batch_size = 500;

  bool operator==(const QuerySettings&) const = default;
};

struct VisualizationSettings {
  std::string default_chart_type = "line";
  std::uint32_t refresh_interval = 5000;  // milliseconds
  std::uint32_t max_data_points = 1000;
  std::string color_scheme = "default";

  bool operator==(const VisualizationSettings&) const = default;
};

// The statement controller that query validation obeys.
struct ControllerSettings {
  bool allow_delete_statements = false;
  bool allow_drop_statements = false;
  bool allow_dangerous_operations = false;  // DROP DATABASE / DROP MEASUREMENT
  bool require_confirmation_for_delete = true;
  bool require_confirmation_for_drop = true;

  bool operator==(const ControllerSettings&) const = default;
};

struct SecuritySettings {
  bool encrypt_connections = true;
  std::uint32_t session_timeout = 3600;  // seconds
  bool require_confirmation = true;
  ControllerSettings controller;

  bool operator==(const SecuritySettings&) const = default;
};

struct MonitoringSettings {
  std::string default_mode = "remote";
  std::uint32_t auto_refresh_interval = 30000;  // milliseconds
  bool enable_auto_refresh = true;
  std::uint32_t remote_metrics_timeout = 10000;  // milliseconds
  bool fallback_to_local = true;

  bool operator==(const MonitoringSettings&) const = default;
};

// A default-constructed record holds every default, the language from
// detect_system_language.
struct AppSettings {
  GeneralSettings general;
  EditorSettings editor;
  QuerySettings query;
  VisualizationSettings visualization;
  SecuritySettings security;
  MonitoringSettings monitoring;

  bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();

// "ControllerSettings { allow_delete_statements: false, ... }", the form in log lines.
std::string to_text(const ControllerSettings& controller);

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::GeneralSettings);
QV_JSON_RECORD(quorvanta::models::EditorSettings);
QV_JSON_RECORD(quorvanta::models::QuerySettings);
QV_JSON_RECORD(quorvanta::models::VisualizationSettings);
QV_JSON_RECORD(quorvanta::models::ControllerSettings);
QV_JSON_RECORD(quorvanta::models::SecuritySettings);
QV_JSON_RECORD(quorvanta::models::MonitoringSettings);
QV_JSON_RECORD(quorvanta::models::AppSettings);
