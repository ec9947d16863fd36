// The write commands: text or data points written to a connection in batches, and the shape
// test and preview of a text before it is written.

#include <optional>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/connections/connection_service.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/writing.hpp"
#include "services/stores/page_notices.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/request_text.hpp"
#include "utils/logger.hpp"

// Writes text or ready-made points to a connection, and checks or previews a text without one.
// Both writing commands send through the closure made by sink_of, which owns the client. The check
// and the preview work in memory and share no state with the writes. Transfer and conversion
// errors become CommandErrors with the same text.
QLOG_TARGET("Quorvanta::commands::data_write");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace dt = services::data_transfer;

// The handle moves into the closure, so the client lives as long as the sink does. A caller that
// moved its handle in must send through the sink from then on.
dt::LineSink sink_of(database::DatabaseClientHandle client) {
  return [client = std::move(client)](const std::string& database, const std::string& lines) {
    client->write_client_line_protocol(database, lines);
  };
}

// A large request's text is read where it stands in the argument text, a piece at a time.
struct WriteArgs {
  dt::DataWriteRequest request;
  std::optional<json::StringText> text;  // the text to write when not request.data
};

WriteArgs read_write_args(const CommandContext& c) {
  // The split is tried first; if there is no text, no split or no readable string member, the
  // whole request is parsed by the last line.
  if (c.carries_text()) {
    std::optional<json::RequestText> split;
    try {
      split = json::split_request(c.args_text(), "data", json::MemberShape::String, "\"\"");
    } catch (const json::DuplicateKey& e) {
      throw c.argument_error(e.in().empty() ? e.key() : e.in(), e.what());
    }
    if (split) {
      std::optional<json::StringText> text;
      try {
        // If the constructor throws, the optional stays empty, and the test below sends the
        // request to the whole read.
        text.emplace(split->member);
      } catch (const json::JsonError&) {
        // Read as a whole below, to fail as any other argument text that is no JSON.
      }
      if (text) return {c.arg_in<dt::DataWriteRequest>(split->args, "request"), std::move(text)};
    }
  }
  return {c.arg<dt::DataWriteRequest>("request"), std::nullopt};
}

// A write whose caller went away before it answered: the log keeps what it wrote, and the next
// page is told.
void tell_after_caller_left(CommandContext& c, const dt::DataWriteRequest& request,
                            const std::string& outcome, bool stopped) {
  QLOG_WARN("写入的请求方已离开: 连接 {} 数据库 {}: {}", request.connection_id, request.database,
            outcome);
  auto notices = c.services().get<services::PageNotices>();
  // The notice is an extra: without a store for it, the log line above still stands.
  if (!notices) return;
  services::NotificationRequest notice;
  notice.title = stopped ? "页面离开后，写入已停止" : "页面离开后，写入已完成";
  notice.message = fmt::format("数据库 {}：{}", request.database, outcome);
  notice.notification_type = stopped ? "warning" : "info";
  notices->post(std::move(notice));
}

std::string write_data(CommandContext& c) {
  auto args = read_write_args(c);
  // A reference into args, so args has to stay whole until the last use of request, which is in
  // the catch block.
  const auto& request = args.request;
  auto service = c.service<services::ConnectionService>();
  QLOG_DEBUG("处理数据写入命令: {} -> {}", request.connection_id, request.database);
  auto client = live_client(*service, request.connection_id, qlog_target_);
  try {
    // client is given up here; from this line on, sends go through sink.
    const auto sink = sink_of(std::move(client));
    // The three-argument form takes the text held beside the request, the other one the text
    // inside request.data.
    const auto result =
        args.text ? dt::write_text(request, *args.text, sink) : dt::write_text(request, sink);
    // write_text can return an unsuccessful result without throwing, so the stopped flag is read
    // from result.success here, while the catch block passes true outright.
    if (c.cancellation().stop_requested())
      tell_after_caller_left(c, request, result.message, !result.success);
    return json::write(result);
  } catch (const dt::TransferError& e) {
    if (c.cancellation().stop_requested()) tell_after_caller_left(c, request, e.what(), true);
    throw CommandError(e.what());
  }
}

std::string write_data_points(CommandContext& c) {
  const auto request = c.arg<dt::BatchWriteRequest>("request");
  auto service = c.service<services::ConnectionService>();
  QLOG_DEBUG("处理批量数据写入命令: {} -> {}, {} 个数据点", request.connection_id, request.database,
             request.points.size());
  auto client = live_client(*service, request.connection_id, qlog_target_);
  try {
    return json::write(dt::write_points(request, sink_of(std::move(client))));
  } catch (const dt::TransferError& e) {
    throw CommandError(e.what());
  }
}

std::string validate_data_format(CommandContext& c) {
  const auto data = c.arg<std::string>("data");
  const auto format = c.arg<dt::DataFormat>("format");
  // Read and dropped: the shape test takes only the format and the text.
  c.arg<std::string>("measurement");
  QLOG_DEBUG("验证数据格式: {}", dt::format_name(format));
  try {
    dt::validate_format(format, data);
  } catch (const dt::ConversionError& e) {
    throw CommandError(e.what());
  }
  // validate_format reports a bad text by throwing, so this command never answers false.
  return "true";
}

std::string preview_data_conversion(CommandContext& c) {
  const auto data = c.arg<std::string>("data");
  const auto format = c.arg<dt::DataFormat>("format");
  const auto measurement = c.arg<std::string>("measurement");
  // Ten applies only when the limit is absent; an explicit 0 is passed on as 0.
  const auto limit = c.opt<std::uint64_t>("limit").value_or(10);
  const auto precision = c.opt<std::string>("precision");
  QLOG_DEBUG("预览数据转换: {}", dt::format_name(format));
  try {
    // The clock belongs to this call alone, so a preview leaves nothing behind that could shift
    // the times of a later write.
    dt::RowClock clock(time::now());
    // The whole text goes to the converter before the cut, so a bad row far down can fail a
    // preview of ten lines, and the cost follows the size of the text and not the limit.
    const std::string lines =
        dt::to_line_protocol(format, data, measurement, clock, dt::epoch_unit(precision));
    return json::write(dt::first_lines(lines, limit));
  } catch (const dt::ConversionError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

// Only write_data asks for its arguments as text, to match read_write_args.
std::vector<app::CommandRow> data_write_commands() {
  return {
      {"write_data", write_data, app::Runs::Pool, app::Takes::Text},
      {"write_data_points", write_data_points},
      {"validate_data_format", validate_data_format},
      {"preview_data_conversion", preview_data_conversion},
  };
}

}  // namespace quorvanta::commands
