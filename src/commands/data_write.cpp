// The write commands: text or data points written to a connection in batches, and the shape
// test and preview of a text before it is written.

#include <boost/json/value.hpp>

#include "commands/families.hpp"
#include "services/connection_service.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/writing.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::data_write");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace dt = services::data_transfer;

database::DatabaseClientHandle client_for(const services::ConnectionService& service,
                                          const std::string& id) {
  try {
    return service.manager()->get_connection_client(id);
  } catch (const std::exception& e) {
    QLOG_ERROR("获取连接失败: {}", e.what());
    throw CommandError(fmt::format("获取连接失败: {}", e.what()));
  }
}

dt::LineSink sink_of(database::DatabaseClientHandle client) {
  return [client = std::move(client)](const std::string& database, const std::string& lines) {
    client->write_client_line_protocol(database, lines);
  };
}

std::string write_data(CommandContext& c) {
  const auto request = c.arg<dt::DataWriteRequest>("request");
  auto service = c.service<services::ConnectionService>("connectionService");
  QLOG_DEBUG("处理数据写入命令: {} -> {}", request.connection_id, request.database);
  auto client = client_for(*service, request.connection_id);
  try {
    return json::write(dt::write_text(request, sink_of(std::move(client))));
  } catch (const dt::TransferError& e) {
    throw CommandError(e.what());
  }
}

std::string write_data_points(CommandContext& c) {
  const auto request = c.arg<dt::BatchWriteRequest>("request");
  auto service = c.service<services::ConnectionService>("connectionService");
  QLOG_DEBUG("处理批量数据写入命令: {} -> {}, {} 个数据点", request.connection_id, request.database,
             request.points.size());
  auto client = client_for(*service, request.connection_id);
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
      {"write_data", write_data},
      {"write_data_points", write_data_points},
      {"validate_data_format", validate_data_format},
      {"preview_data_conversion", preview_data_conversion},
  };
}

}  // namespace quorvanta::commands
