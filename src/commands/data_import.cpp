// The import command: rows the interface read from a file, written through field mappings.

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/connection_service.hpp"
#include "services/data_transfer/writing.hpp"
#include "utils/json/record.hpp"
#include "utils/json/request_text.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::data_import");
// The target its records have always carried, which log files show and filters name.
static constexpr std::string_view kDatabaseTarget = "Quorvanta::commands::database";

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace dt = services::data_transfer;

// A large request's rows are read from its text a batch at a time, never held as one tree.
dt::ImportRequest read_request(const CommandContext& c) {
  if (c.carries_text()) {
    if (auto split = json::split_request(c.args_text(), "data", json::MemberShape::Rows, "[]")) {
      auto request = c.arg_in<dt::ImportRequest>(split->args, "request");
      request.data = dt::ImportRows::of_text(split->member);
      return request;
    }
  }
  return c.arg<dt::ImportRequest>("request");
}

std::string import_data(CommandContext& c) {
  const auto request = read_request(c);
  auto service = c.service<services::ConnectionService>("connectionService");
  QV_LOG_AS(kDatabaseTarget, Debug, "处理数据导入命令: {} - {} - {}", request.connection_id,
            request.database, request.measurement);
  auto client = live_client(*service, request.connection_id, kDatabaseTarget);
  try {
    return json::write(
        dt::import_rows(request, [&client](const std::string& database, const std::string& lines) {
          client->write_client_line_protocol(database, lines);
        }));
  } catch (const dt::TransferError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

std::vector<app::CommandRow> data_import_commands() {
  return {{"import_data", import_data, app::Runs::Pool, app::Takes::Text}};
}

}  // namespace quorvanta::commands
