#include <chrono>

#include <fmt/format.h>

#include "services/data_transfer/points.hpp"
#include "services/data_transfer/writing.hpp"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::database");

namespace quorvanta::services::data_transfer {
namespace {

constexpr std::uint64_t kDefaultBatch = 1000;

}  // namespace

ImportResult import_rows(const ImportRequest& request, const LineSink& sink) {
  bool has_time = false;
  for (const auto& m : request.field_mappings) {
    has_time = has_time || m.field_type == "time";
    try {
      epoch_unit(m.time_unit);
    } catch (const ConversionError& e) {
      throw TransferError(e.what());
    }
  }
  if (!has_time) throw TransferError("未找到时间字段映射");
  const std::uint64_t batch_size = request.options.batch_size.value_or(kDefaultBatch);
  if (batch_size == 0) throw TransferError("批次大小必须至少为 1");
  const bool skip_errors = request.options.skip_errors.value_or(false);

  ImportResult result;
  RowClock clock(time::now());
  std::string batch;
  // Where each line of the batch ends in `batch`, and the row it came from (from 1).
  std::vector<std::pair<std::size_t, std::uint64_t>> lines;
  std::uint64_t batches = 0;
  std::uint64_t batch_first_row = 1;

  // Stopped by the caller before the rows from `first` on were written (last: 0), or while the
  // rows `first` to `last` were on their way (the server may have kept some of them). What was
  // written before stays counted as written.
  const auto stopped = [&](std::uint64_t first, std::uint64_t last) {
    QLOG_INFO("数据导入已停止: 已导入 {} 行", result.imported);
    if (last == 0)
      throw TransferError(fmt::format("导入已停止：已导入 {} 行，从第 {} 行起未写入",
                                      result.imported, first));
    throw TransferError(fmt::format(
        "导入已停止：已导入 {} 行；第 {} 至 {} 行在写入时停止，可能已部分写入", result.imported,
        first, last));
  };

  // With skip_errors a failed batch is written again line by line: the server may have kept
  // some of its lines, and writing them again stores the same points.
  auto one_by_one = [&] {
    std::size_t start = 0;
    std::string line;
    for (const auto& [end, row] : lines) {
      line.assign(batch, start, end - start);
      start = end + 1;
      if (utils::cancellation_requested()) stopped(row, row);
      try {
        sink(request.database, line);
        ++result.imported;
      } catch (const std::exception& e) {
        if (utils::cancellation_requested()) stopped(row, row);
        ++result.failed;
        QLOG_ERROR("跳过错误行: 第 {} 行: {}", row, e.what());
      }
    }
  };
  auto send = [&](std::uint64_t last_row) {
    const std::uint64_t first_row = batch_first_row;
    batch_first_row = last_row + 1;
    if (lines.empty()) return;
    ++batches;
    const std::uint64_t count = lines.size();
    if (utils::cancellation_requested()) stopped(first_row, 0);
    try {
      sink(request.database, batch);
      result.imported += count;
      QLOG_INFO("成功导入 {} 行数据", count);
    } catch (const std::exception& e) {
      if (utils::cancellation_requested()) stopped(first_row, last_row);
      const std::string failure = batch_failure(batches, first_row, last_row, "行", e.what());
      if (!skip_errors)
        throw TransferError(
            fmt::format("写入数据失败: {}；此前已导入 {} 行", failure, result.imported));
      QLOG_ERROR("跳过错误批次: {}", failure);
      one_by_one();
    }
    batch.clear();
    lines.clear();
  };

  std::uint64_t index = 0;
  std::uint64_t in_rows = 0;
  for (const auto& row : request.data.all()) {
    try {
      std::string line = import_row_to_line(row.get_array(), request.field_mappings,
                                            request.measurement, clock, index);
      if (!batch.empty()) batch.push_back('\n');
      batch += line;
      lines.emplace_back(batch.size(), index + 1);
    } catch (const ConversionError& e) {
      ++result.failed;
      if (!skip_errors) throw TransferError(fmt::format("数据转换失败: {}", e.what()));
      QLOG_ERROR("跳过错误行: {}", e.what());
    }
    ++index;
    if (++in_rows == batch_size) {
      send(index);
      in_rows = 0;
    }
  }
  send(index);
  result.rows_at_import_time = clock.taken();
  QLOG_INFO("数据导入完成: 成功 {} 行, 错误 {} 行", result.imported, result.failed);
  if (result.imported == 0 && result.failed > 0)
    throw TransferError(fmt::format("数据导入失败: 全部 {} 行均未导入", result.failed));
  return result;
}

}  // namespace quorvanta::services::data_transfer
