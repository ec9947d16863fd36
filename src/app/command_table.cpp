/*
 * Joins the command families into the one list of rows a Dispatcher is built from. Each family
 * function returns its own rows, which are appended in the order of the list below. The Dispatcher
 * constructor throws std::logic_error on a repeated name, so a name must be unique across the
 * families and not just within its own.
 */
#include "app/command_table.hpp"

#include "commands/families.hpp"

namespace quorvanta::app {

std::vector<CommandRow> command_table() {
  std::vector<CommandRow> rows;
  // The loop variable takes one type from the whole list, so the entries must share one signature.
  // A family missing here still compiles, but dispatch returns false for its commands.
  for (auto family : {commands::system_commands,
                      commands::settings_commands,
                      commands::user_experience_commands,
                      commands::port_manager_commands,
                      commands::embedded_server_commands,
                      commands::video_server_commands,
                      commands::connection_commands,
                      commands::query_commands,
                      commands::query_history_commands,
                      commands::context_menu_commands,
                      commands::database_commands,
                      commands::influxdb2_commands,
                      commands::optimization_history_commands,
                      commands::database_stats_commands,
                      commands::query_tools_commands,
                      commands::query_suggestions_commands,
                      commands::dashboard_commands,
                      commands::workspace_commands,
                      commands::extension_commands,
                      commands::system_file_commands,
                      commands::system_app_commands,
                      commands::window_commands,
                      commands::window_theme_commands,
                      commands::logs_commands,
                      commands::custom_fonts_commands,
                      commands::s3_commands,
                      commands::updater_commands,
                      commands::monitoring_commands,
                      commands::multi_source_performance_commands}) {
    auto part = family();
    // Moving the rows spares a copy of each handler's std::function.
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

}  // namespace quorvanta::app
