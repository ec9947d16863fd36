/*
 * Joins the rows of the command families into one vector: each function in the list is called
 * once, in list order, and its rows go to the end of the result. The order inside a family is
 * kept, and a name that occurs twice is not looked for here.
 */
#include "commands/command_table.hpp"

#include "commands/families.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> command_table() {
  std::vector<app::CommandRow> rows;
  // The braces form a list of function pointers, so each entry must take nothing and return the
  // same vector type. A family that is not named here adds no rows.
  for (auto family : {system_commands,
                      settings_commands,
                      user_experience_commands,
                      port_manager_commands,
                      embedded_server_commands,
                      video_server_commands,
                      connection_commands,
                      query_commands,
                      query_history_commands,
                      context_menu_commands,
                      database_commands,
                      influxdb2_commands,
                      optimization_history_commands,
                      database_stats_commands,
                      query_tools_commands,
                      query_suggestions_commands,
                      dashboard_commands,
                      workspace_commands,
                      extension_commands,
                      system_file_commands,
                      system_app_commands,
                      window_commands,
                      window_theme_commands,
                      logs_commands,
                      custom_fonts_commands,
                      s3_commands,
                      iotdb_commands,
                      updater_commands,
                      data_write_commands,
                      data_import_commands,
                      data_export_commands,
                      monitoring_commands,
                      multi_source_performance_commands,
                      database_detection_commands}) {
    // Held in a named local because both iterators below must come from the same vector.
    auto part = family();
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

}  // namespace quorvanta::commands
