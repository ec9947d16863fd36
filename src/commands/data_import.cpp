// The import command: rows the interface read from a file, written through field mappings.

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/connections/connection_service.hpp"
#include "services/data_transfer/writing.hpp"
#include "services/stores/page_notices.hpp"
#include "utils/json/record.hpp"
#include "utils/json/request_text.hpp"
#include "utils/logger.hpp"

// Writes the rows of a request to a database as line protocol. read_request decides how the rows
// are held, import_rows drives the work, and a lambda sends the lines it hands back through the
// client. The outcome is answered as JSON or as a CommandError, and is also logged and posted as a
// notice if a stop was requested meanwhile.
QLOG_TARGET(quorvanta::log_modules::kDatabase);

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace dt = services::data_transfer;

// A large request's rows are read from its text a batch at a time, never held as one tree.
dt::ImportRequest read_request(const CommandContext& c) {
  // Arguments that came already parsed, and text that could not be split, both fall through to the
  // whole read on the last line.
  if (c.carries_text()) {
    std::optional<json::RequestText> split;
    try {
      split = json::split_request(c.args_text(), "data", json::MemberShape::Rows, "[]");
    } catch (const json::DuplicateKey& e) {
      // The argument blamed is e.in() when that is not empty, and otherwise the repeated key
      // itself.
      throw c.argument_error(e.in().empty() ? e.key() : e.in(), e.what());
    }
    if (split) {
      auto request = c.arg_in<dt::ImportRequest>(split->args, "request");
      // Set after the rest has been parsed, because it replaces whatever rows that parse left in
      // the request.
      request.data = dt::ImportRows::of_text(split->member);
      return request;
    }
  }
  return c.arg<dt::ImportRequest>("request");
}

// An import whose caller went away before it answered: the log keeps what it wrote, and the
// next page is told.
void tell_after_caller_left(CommandContext& c, const dt::ImportRequest& request,
                            const std::string& outcome, bool stopped) {
  QLOG_WARN("导入的请求方已离开: 连接 {} 数据库 {} 测量 {}: {}", request.connection_id,
            request.database, request.measurement, outcome);
  auto notices = c.services().get<services::PageNotices>();
  // Without a notice store the log line above is the only record.
  if (!notices) return;
  services::NotificationRequest notice;
  notice.title = stopped ? "页面离开后，导入已停止" : "页面离开后，导入已完成";
  notice.message =
      fmt::format("数据库 {} 的测量 {}：{}", request.database, request.measurement, outcome);
  notice.notification_type = stopped ? "warning" : "info";
  notices->post(std::move(notice));
}

std::string import_data(CommandContext& c) {
  const auto request = read_request(c);
  auto service = c.service<services::ConnectionService>();
  QLOG_DEBUG("处理数据导入命令: {} - {} - {}", request.connection_id, request.database,
             request.measurement);
  auto client = live_client(*service, request.connection_id, log_modules::kDatabase);
  try {
    const auto result =
        dt::import_rows(request, [&client](const std::string& database, const std::string& lines) {
          client->write_client_line_protocol(database, lines);
        });
    // The import has run to its end here and a stop request undoes nothing, so the notice gives
    // the counts: 900 imported and 100 failed read "已导入 900 行，失败 100 行".
    if (c.cancellation().stop_requested())
      tell_after_caller_left(
          c, request, fmt::format("已导入 {} 行，失败 {} 行", result.imported, result.failed),
          false);
    return json::write(result);
  } catch (const dt::StoppedPartWay& e) {
    // Either sign is enough: the import itself saw the caller go, or a stop has been requested by
    // now.
    if (e.caller_gone() || c.cancellation().stop_requested())
      tell_after_caller_left(c, request, e.what(), true);
    throw CommandError(e.what());
  } catch (const dt::TransferError& e) {
    if (c.cancellation().stop_requested()) tell_after_caller_left(c, request, e.what(), true);
    throw CommandError(e.what());
  }
}

}  // namespace

std::vector<app::CommandRow> data_import_commands() {
  // Takes::Text goes with the carries_text branch of read_request, though parsed arguments are
  // handled there too.
  return {{"import_data", import_data, app::Runs::Pool, app::Takes::Text}};
}

}  // namespace quorvanta::commands
