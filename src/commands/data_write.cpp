// The write commands: text or data points written to a connection in batches, and the shape
// test and preview of a text before it is written.

#include <optional>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/connection_service.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/writing.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/request_text.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::data_write");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace dt = services::data_transfer;

dt::LineSink sink_of(database::DatabaseClientHandle client) {
  return [client = std::move(client)](const std::string& database, const std::string& lines) {
    client->write_client_line_protocol(database, lines);
  };
}

// A large request's text is decoded once, straight from the argument text, and written from
// there.
struct WriteArgs {
  dt::DataWriteRequest request;
  std::optional<boost::json::string> text;  // the text to write when not request.data
};

WriteArgs read_write_args(const CommandContext& c) {
  if (c.carries_text()) {
    if (auto split = json::split_request(c.args_text(), "data", json::MemberShape::String, "\"\"")) {
      std::optional<boost::json::string> text;
      try {
        text = json::decode_string(split->member);
      } catch (const json::JsonError&) {
        // Read as a whole below, to fail as any other argument text that is no JSON.
      }
      if (text) return {c.arg_in<dt::DataWriteRequest>(split->args, "request"), std::move(text)};
    }
  }
  return {c.arg<dt::DataWriteRequest>("request"), std::nullopt};
}

std::string write_data(CommandContext& c) {
  const auto args = read_write_args(c);
  const auto& request = args.request;
  auto service = c.service<services::ConnectionService>("connectionService");
  QLOG_DEBUG("处理数据写入命令: {} -> {}", request.connection_id, request.database);
  auto client = live_client(*service, request.connection_id, qlog_target_);
  try {
    const std::string_view text =
        args.text ? std::string_view(args.text->data(), args.text->size()) : request.data;
    return json::write(dt::write_text(request, text, sink_of(std::move(client))));
  } catch (const dt::TransferError& e) {
    throw CommandError(e.what());
  }
}

std::string write_data_points(CommandContext& c) {
  const auto request = c.arg<dt::BatchWriteRequest>("request");
  auto service = c.service<services::ConnectionService>("connectionService");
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
  c.arg<std::string>("measurement");
  QLOG_DEBUG("验证数据格式: {}", dt::format_name(format));
  try {
    dt::validate_format(format, data);
  } catch (const dt::ConversionError& e) {
    throw CommandError(e.what());
  }
  return "true";
}

std::string preview_data_conversion(CommandContext& c) {
  const auto data = c.arg<std::string>("data");
  const auto format = c.arg<dt::DataFormat>("format");
  const auto measurement = c.arg<std::string>("measurement");
  const auto limit = c.opt<std::uint64_t>("limit").value_or(10);
  const auto precision = c.opt<std::string>("precision");
  QLOG_DEBUG("预览数据转换: {}", dt::format_name(format));
  try {
    dt::RowClock clock(time::now());
    const std::string lines =
        dt::to_line_protocol(format, data, measurement, clock, dt::epoch_unit(precision));
    return json::write(dt::first_lines(lines, limit));
  } catch (const dt::ConversionError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

std::vector<app::CommandRow> data_write_commands() {
  return {
      {"write_data", write_data, app::Runs::Pool, app::Takes::Text},
      {"write_data_points", write_data_points},
      {"validate_data_format", validate_data_format},
      {"preview_data_conversion", preview_data_conversion},
  };
}

}  // namespace quorvanta::commands
