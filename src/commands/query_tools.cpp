// The editor commands that need no server: lint, tidy and explain a statement.

#include "commands/families.hpp"
#include "services/query/query_lint.hpp"
#include "services/query/validation.hpp"
#include "utils/logger.hpp"

// Checks, formats and explains a statement's text through the functions of services::query. Each
// handler reads its arguments, passes the text on and writes the result as JSON; no store is
// touched.
QLOG_TARGET(quorvanta::log_modules::kQuery);

namespace quorvanta::commands {

using app::CommandContext;

namespace {

std::string validate_query(CommandContext& c) {
  auto query = c.arg<std::string>("query");
  QLOG_DEBUG("处理验证查询命令");
  // A refusal is not thrown. It goes to lint_query with the text, so a refused statement still
  // gets an ordinary answer.
  auto refusal = services::query::validate_statement(query, std::nullopt);
  if (!refusal) QLOG_DEBUG("查询验证通过");
  return json::write(services::query::lint_query(query, refusal));
}

std::string format_query(CommandContext& c) {
  auto query = c.arg<std::string>("query");
  QLOG_DEBUG("处理格式化查询命令");
  return json::write(services::query::format_query_text(query));
}

std::string explain_query(CommandContext& c) {
  // The id only goes into the debug record; the explanation is made from the text alone.
  auto connection_id = c.arg<std::string>("connectionId");
  auto query = c.arg<std::string>("query");
  QLOG_DEBUG("处理解释查询命令: {}", connection_id);
  return json::write(services::query::explain_query_text(query));
}

}  // namespace

std::vector<app::CommandRow> query_tools_commands() {
  return {
      {"validate_query", validate_query},
      {"format_query", format_query},
      {"explain_query", explain_query},
  };
}

}  // namespace quorvanta::commands
