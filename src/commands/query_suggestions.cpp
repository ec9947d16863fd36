// Completion words for the query editor.

#include "app/application.hpp"
#include "commands/families.hpp"
#include "services/connections/connection_service.hpp"
#include "services/query/query_advice.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kQuery);

namespace quorvanta::commands {
namespace {

using app::CommandContext;

// Keywords first, then the server's database and measurement names; a missing client or a
// failed listing only shortens the list.
std::string get_query_suggestions(CommandContext& c) {
  auto service = c.services().get<services::ConnectionService>();
  auto connection_id = c.arg<std::string>("connectionId");
  auto database = c.opt<std::string>("database");
  auto partial_query = c.arg<std::string>("partialQuery");
  QLOG_DEBUG("处理获取查询建议命令: {}", connection_id);

  services::CompletionList list(partial_query);
  list.add_keywords();
  database::DatabaseClientHandle client;
  if (service) {
    try {
      client = service->manager()->get_connection_client(connection_id);
    } catch (const std::exception&) {
    }
  }
  if (client) {
    try {
      list.add_names(client->list_client_databases());
    } catch (const std::exception&) {
    }
    if (database) {
      try {
        list.add_names(client->list_client_measurements(*database));
      } catch (const std::exception&) {
      }
    }
  }
  return json::write(list.entries());
}

}  // namespace

std::vector<app::CommandRow> query_suggestions_commands() {
  return {{"get_query_suggestions", get_query_suggestions}};
}

}  // namespace quorvanta::commands
