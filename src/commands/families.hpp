/*
 * Gives the code that builds the command table one function per family to call, so it needs to
 * know no single handler.
 */
#pragma once
// The command families; each returns its rows of the command table.

#include <vector>

#include "app/command.hpp"

namespace quorvanta::commands {

// A declaration here adds no commands by itself: the function must also be defined, and its rows
// must be collected by a caller. The rows are returned by value, so the caller owns its vector.
std::vector<app::CommandRow> system_commands();
std::vector<app::CommandRow> settings_commands();
std::vector<app::CommandRow> user_experience_commands();
std::vector<app::CommandRow> port_manager_commands();
std::vector<app::CommandRow> embedded_server_commands();
std::vector<app::CommandRow> video_server_commands();
std::vector<app::CommandRow> connection_commands();
std::vector<app::CommandRow> query_commands();
std::vector<app::CommandRow> query_history_commands();
std::vector<app::CommandRow> context_menu_commands();
std::vector<app::CommandRow> database_commands();
// Organisations and buckets only; its handlers stay in an unnamed namespace, which leaves this
// function as their way out.
std::vector<app::CommandRow> influxdb2_commands();
std::vector<app::CommandRow> optimization_history_commands();
std::vector<app::CommandRow> database_stats_commands();
std::vector<app::CommandRow> query_tools_commands();
std::vector<app::CommandRow> query_suggestions_commands();
std::vector<app::CommandRow> dashboard_commands();
std::vector<app::CommandRow> workspace_commands();
// One family for four record stores and the integration templates.
std::vector<app::CommandRow> extension_commands();
std::vector<app::CommandRow> system_file_commands();
std::vector<app::CommandRow> system_app_commands();
std::vector<app::CommandRow> window_commands();
std::vector<app::CommandRow> window_theme_commands();
std::vector<app::CommandRow> logs_commands();
std::vector<app::CommandRow> custom_fonts_commands();
std::vector<app::CommandRow> s3_commands();
// Covers both ready-made IoTDB commands and the execution of a statement the caller supplies.
std::vector<app::CommandRow> iotdb_commands();
std::vector<app::CommandRow> updater_commands();
std::vector<app::CommandRow> data_write_commands();
std::vector<app::CommandRow> data_import_commands();
std::vector<app::CommandRow> data_export_commands();
std::vector<app::CommandRow> monitoring_commands();
std::vector<app::CommandRow> multi_source_performance_commands();
std::vector<app::CommandRow> database_detection_commands();

}  // namespace quorvanta::commands
