#include "services/data_transfer/writing.hpp"

#include <chrono>

#include <fmt/format.h>

#include "services/data_transfer/points.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::commands::data_write");

namespace quorvanta::services::data_transfer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultBatch = 1000;

void join_into(std::string& out, std::string_view line) {
  if (!out.empty()) out.push_back('\n');
  out.append(line);
}

}  // namespace

DataWriteResult write_text(const DataWriteRequest& request, const LineSink& sink) {
  const auto start = Clock::now();
  std::string converted;
  std::string_view text = request.data;
  if (request.format != DataFormat::LineProtocol) {
    try {
      converted = to_line_protocol(request.format, request.data, request.measurement, time::now());
    } catch (const ConversionError& e) {
      throw TransferError(e.what());
    }
    text = converted;
  }
  const std::uint64_t batch_size =
      request.options && request.options->batch_size ? *request.options->batch_size : kDefaultBatch;
  if (batch_size == 0) throw TransferError("批次大小必须至少为 1");

  DataWriteResult result;
  std::string batch;
  std::uint64_t in_batch = 0;
  auto send = [&] {
    if (in_batch == 0) return;
    try {
      sink(request.database, batch);
      result.points_written += in_batch;
      QLOG_DEBUG("成功写入 {} 个数据点", in_batch);
    } catch (const std::exception& e) {
      std::string error = fmt::format("批次写入失败: {}", e.what());
      QLOG_ERROR("{}", error);
      result.errors.push_back(std::move(error));
    }
    batch.clear();
    in_batch = 0;
  };
  for (const auto line : split_lines(text)) {
    if (text::trim_unicode(line).empty()) continue;
    join_into(batch, line);
    if (++in_batch == batch_size) send();
  }
  send();

  result.duration = time::elapsed_ms(start);
  result.success = result.errors.empty();
  result.message = result.success ? fmt::format("成功写入 {} 个数据点", result.points_written)
                                  : fmt::format("写入完成，但有 {} 个错误", result.errors.size());
  QLOG_INFO("数据写入完成: {} 个数据点，耗时 {}ms", result.points_written, result.duration);
  return result;
}

BatchWriteResult write_points(const BatchWriteRequest& request, const LineSink& sink) {
  const auto start = Clock::now();
  BatchWriteResult result;
  std::string lines;
  std::vector<std::size_t> written;  // indexes of the points that gave a line
  for (std::size_t i = 0; i < request.points.size(); ++i) {
    try {
      join_into(lines, point_to_line(request.points[i]));
      written.push_back(i);
    } catch (const ConversionError& e) {
      std::string error = fmt::format("数据点 {} 转换失败: {}", i + 1, e.what());
      QLOG_ERROR("{}", error);
      result.errors.push_back({request.points[i], std::move(error), i + 1});
    }
  }
  if (!result.errors.empty() && written.empty()) {
    result.duration = time::elapsed_ms(start);
    result.success = false;
    return result;
  }
  try {
    sink(request.database, lines);
    result.points_written = written.size();
    QLOG_DEBUG("成功批量写入 {} 个数据点", written.size());
  } catch (const std::exception& e) {
    const std::string error = fmt::format("批量写入失败: {}", e.what());
    QLOG_ERROR("{}", error);
    for (const std::size_t i : written) result.errors.push_back({request.points[i], error, i + 1});
  }
  result.duration = time::elapsed_ms(start);
  result.success = result.errors.empty();
  QLOG_INFO("批量数据写入完成: {} 个数据点，{} 个错误，耗时 {}ms", result.points_written,
            result.errors.size(), result.duration);
  return result;
}

}  // namespace quorvanta::services::data_transfer
