#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "services/data_transfer/points.hpp"
#include "services/data_transfer/send_ahead.hpp"
#include "services/data_transfer/writing.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/error.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kDatabase);

namespace quorvanta::services::data_transfer {
namespace {

constexpr std::uint64_t kDefaultBatch = 1000;

// The lines of a batch and, for each line, where it ends in `text` and the row it came from
// (from 1).
struct Batch {
  std::string text;
  std::vector<std::pair<std::size_t, std::uint64_t>> lines;
  std::uint64_t first_row = 1;
  std::uint64_t last_row = 0;
};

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
  // Rows are numbered as the file numbers them: a file sent in parts says where this one starts.
  const std::uint64_t offset =
      std::max<std::uint64_t>(request.options.first_row.value_or(1), 1) - 1;

  RowClock clock(time::now());
  std::uint64_t left_out = 0;  // rows that did not convert
  // Touched by the send in flight only, and read once it is waited for.
  std::uint64_t imported = 0;
  std::uint64_t refused = 0;  // rows of failed batches that the server did not take
  std::uint64_t batches = 0;
  std::optional<StoppedPartWay> fatal;  // the failed batch that ends the import
  Batch filling;
  Batch sending;

  // Every stop part way says what was written and the row it stopped at.
  const auto stop = [&](std::string reason, std::uint64_t at) {
    const bool gone = utils::cancellation_requested();
    return StoppedPartWay(fmt::format("{}；已导入 {} 行，停在第 {} 行", reason, imported, at),
                          imported, at, gone);
  };
  // Stopped by the caller before the rows from `first` on were written (last: 0), or while the
  // rows `first` to `last` were on their way (the server may have kept some of them). What was
  // written before stays counted as written.
  const auto stopped = [&](std::uint64_t first, std::uint64_t last) {
    QLOG_INFO("数据导入已停止: 已导入 {} 行，停在第 {} 行", imported, first);
    if (last == 0)
      throw StoppedPartWay(
          fmt::format("导入已停止：已导入 {} 行，停在第 {} 行，此后的行未写入", imported, first),
          imported, first, true);
    throw StoppedPartWay(
        fmt::format(
            "导入已停止：已导入 {} 行，停在第 {} 行；第 {} 至 {} 行在写入时停止，可能已部分写入",
            imported, first, first, last),
        imported, first, true);
  };

  // With skip_errors a failed batch is written again line by line: the server may have kept
  // some of its lines, and writing them again stores the same points.
  auto one_by_one = [&](const Batch& b) {
    std::size_t start = 0;
    std::string line;
    for (const auto& [end, row] : b.lines) {
      line.assign(b.text, start, end - start);
      start = end + 1;
      if (utils::cancellation_requested()) stopped(row, row);
      try {
        sink(request.database, line);
        ++imported;
      } catch (const std::exception& e) {
        if (utils::cancellation_requested()) stopped(row, row);
        ++refused;
        QLOG_ERROR("跳过错误行: 第 {} 行: {}", row, e.what());
      }
    }
  };
  auto send = [&](const Batch& b) {
    ++batches;
    const std::uint64_t count = b.lines.size();
    if (utils::cancellation_requested()) stopped(b.first_row, 0);
    try {
      sink(request.database, b.text);
      imported += count;
      QLOG_INFO("成功导入 {} 行数据", count);
    } catch (const std::exception& e) {
      if (utils::cancellation_requested()) stopped(b.first_row, b.last_row);
      const std::string failure = batch_failure(batches, b.first_row, b.last_row, "行", e.what());
      if (!skip_errors) {
        // What the server kept of the batch, when it says so, is written.
        if (const auto dropped = dropped_points(e.what()); dropped && *dropped < count)
          imported += count - *dropped;
        fatal = stop(fmt::format("写入数据失败: {}", failure), b.first_row);
        return;
      }
      QLOG_ERROR("跳过错误批次: {}", failure);
      one_by_one(b);
    }
  };
  // Declared last: it waits for the send in flight before the state above goes.
  SendAhead ahead;
  // The batch on the wire answered; a failure that ends the import is thrown here, before
  // anything found after it.
  auto settle = [&] {
    ahead.wait();
    if (fatal) throw *fatal;
  };
  // The batch filled so far goes on the wire while the next one is converted.
  auto hand_over = [&](std::uint64_t last_row) {
    filling.last_row = last_row;
    settle();
    std::swap(filling, sending);
    filling.text.clear();
    filling.lines.clear();
    filling.first_row = last_row + 1;
    if (!sending.lines.empty()) ahead.start([&] { send(sending); });
  };

  ImportLines lines(request.field_mappings, request.measurement);
  filling.first_row = offset + 1;
  std::uint64_t index = offset;  // rows before the one being read, counted as the file does
  std::uint64_t in_rows = 0;
  try {
    request.data.each([&](std::span<const json::Cell> row) {
      const std::size_t mark = filling.text.size();
      try {
        if (mark > 0) filling.text.push_back('\n');
        lines.append(filling.text, row, clock, index);
        filling.lines.emplace_back(filling.text.size(), index + 1);
      } catch (const ConversionError& e) {
        filling.text.resize(mark);
        ++left_out;
        if (!skip_errors) {
          settle();
          throw stop(fmt::format("数据转换失败: {}", e.what()), index + 1);
        }
        QLOG_ERROR("跳过错误行: 第 {} 行: {}", index + 1, e.what());
      }
      ++index;
      if (++in_rows == batch_size) {
        hand_over(index);
        in_rows = 0;
      }
    });
  } catch (const json::JsonError& e) {
    settle();
    throw stop(fmt::format("导入数据的第 {} 行不是有效的 JSON: {}", index + 1, e.what()),
               index + 1);
  }
  hand_over(index);
  settle();

  ImportResult result;
  result.imported = imported;
  result.failed = left_out + refused;
  result.rows_at_import_time = clock.taken();
  QLOG_INFO("数据导入完成: 成功 {} 行, 错误 {} 行", result.imported, result.failed);
  if (result.imported == 0 && result.failed > 0)
    throw TransferError(fmt::format("数据导入失败: 全部 {} 行均未导入", result.failed));
  return result;
}

}  // namespace quorvanta::services::data_transfer
