// The context-menu commands: the right-click menus of the data-source tree and the statements
// generated from a tree selection.

#include "app/application.hpp"
#include "commands/families.hpp"
#include "services/connections/connection_service.hpp"
#include "services/menus/context_menus.hpp"
#include "services/query/smart_sql.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

// Answers menu requests for a database, a measurement or a field, and turns a tree selection into
// SQL text. A handler reads its arguments from the CommandContext, passes them to a builder in
// services and serialises the result as JSON. The three menu handlers send no statement and work
// from the names in the request.
QLOG_TARGET("Quorvanta::commands::context_menu");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;

std::string get_database_context_menu(CommandContext& c) {
  // Neither this result nor the connectionId is used: the menu is built from the database name, so
  // an id that belongs to no open connection goes unnoticed by this code.
  c.service<services::ConnectionService>();
  c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  QLOG_DEBUG("获取数据库上下文菜单: {}", database);
  return json::write_value(services::database_context_menu(database));
}

std::string get_measurement_context_menu(CommandContext& c) {
  c.service<services::ConnectionService>();
  c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto measurement = c.arg<std::string>("measurement");
  QLOG_DEBUG("获取测量上下文菜单: {}.{}", database, measurement);
  return json::write_value(services::measurement_context_menu(database, measurement));
}

std::string get_field_context_menu(CommandContext& c) {
  c.service<services::ConnectionService>();
  c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto measurement = c.arg<std::string>("measurement");
  auto field = c.arg<std::string>("field");
  auto field_type = c.arg<std::string>("fieldType");
  QLOG_DEBUG("获取字段上下文菜单: {}.{}.{} ({})", database, measurement, field, field_type);
  return json::write_value(services::field_context_menu(database, measurement, field, field_type));
}

std::string generate_smart_sql(CommandContext& c) {
  auto request = c.arg<services::SqlGenerationRequest>("request");
  QLOG_DEBUG("生成智能 SQL: {}", text::debug_quote(request.sql_type));
  // Only SmartSqlError is turned into a CommandError, with its own text; another exception type
  // leaves the handler unchanged.
  try {
    return json::write(services::generate_smart_sql(request));
  } catch (const services::SmartSqlError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

// The menu rows ask for Runs::Lane, while generate_smart_sql keeps the row's default.
std::vector<app::CommandRow> context_menu_commands() {
  return {
      {"get_database_context_menu", get_database_context_menu, app::Runs::Lane},
      {"get_measurement_context_menu", get_measurement_context_menu, app::Runs::Lane},
      {"get_field_context_menu", get_field_context_menu, app::Runs::Lane},
      {"generate_smart_sql", generate_smart_sql},
  };
}

}  // namespace quorvanta::commands
