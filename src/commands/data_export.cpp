// The export commands: the format list, a query's rows written to a file, and the size
// estimate of such a file.

#include <boost/json/value.hpp>

#include "app/application.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/connections/connection_service.hpp"
#include "services/data_transfer/exporting.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"

// Runs a query and writes its rows to a file, or counts them to estimate how large the file would
// be. Both ways hand the query and the controller settings to the transfer service before a
// statement is sent. The export gives that service two callbacks, one returning a whole result and
// one streaming rows to a visitor, so it needs no client of its own.
QLOG_TARGET("Quorvanta::commands::data_export");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace dt = services::data_transfer;

// The settings are copied out within the return statement, so the lock is let go there and is not
// held while a query runs.
models::ControllerSettings controller_of(CommandContext& c) {
  auto settings = c.service<app::SettingsStorage>();
  try {
    return settings->lock()->security.controller;
  } catch (const utils::LockPoisoned& e) {
    throw CommandError(fmt::format("获取设置锁失败: {}", e.what()));
  }
}

std::string get_export_formats(CommandContext&) {
  return json::write_value(dt::export_format_list());
}

std::string export_query_data(CommandContext& c) {
  auto service = c.service<services::ConnectionService>();
  const auto request = c.arg<dt::DataExportRequest>("request");
  // Comes before the client lookup and the query, so a refused path costs no work on the server.
  refuse_protected_target(request.file_path, "创建文件失败: ");
  try {
    // Must stay ahead of live_client and the export: a query refused here is never sent.
    dt::check_read_only(request.query, controller_of(c));
    auto client = live_client(*service, request.connection_id, qlog_target_);
    // Both callbacks borrow client by reference, so export_query_rows has to be done with them
    // before this block ends.
    const auto run = [&client](const std::string& statement, const std::string& database) {
      return client->execute_client_query(statement, database);
    };
    const auto stream = [&client](const std::string& statement, const std::string& database,
                                  const std::string& spool_beside,
                                  services::QueryRowVisitor& visitor) {
      return services::stream_query_rows(*client, database, statement, spool_beside, visitor);
    };
    return json::write(dt::export_query_rows(run, request, stream));
  } catch (const dt::TransferError& e) {
    throw CommandError(e.what());
  }
}

std::string estimate_export_size(CommandContext& c) {
  auto service = c.service<services::ConnectionService>();
  const auto connection_id = c.arg<std::string>("connectionId");
  const auto database = c.arg<std::string>("database");
  const auto query = c.arg<std::string>("query");
  const auto format = c.arg<dt::ExportFormat>("format");
  QLOG_DEBUG("预估导出文件大小");
  // The client is looked up before the query is checked, the reverse of export_query_data, so if
  // both would fail the connection's failure is answered.
  auto client = live_client(*service, connection_id, {});
  std::string statement;
  try {
    statement = dt::count_statement(query, controller_of(c));
  } catch (const dt::TransferError& e) {
    throw CommandError(e.what());
  }
  models::QueryResult result;
  // A separate try keeps the count's failure apart: it is answered behind its own phrase, while
  // the service's refusals before and after keep their own text.
  try {
    result = client->execute_client_query(statement, database);
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("统计查询失败: {}", e.what()));
  }
  try {
    return json::write_value(dt::estimate_answer(result, format));
  } catch (const dt::TransferError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

std::vector<app::CommandRow> data_export_commands() {
  return {
      {"get_export_formats", get_export_formats, app::Runs::Lane},
      {"export_query_data", export_query_data},
      {"estimate_export_size", estimate_export_size},
  };
}

}  // namespace quorvanta::commands
