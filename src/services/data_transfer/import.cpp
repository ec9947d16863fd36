#include <chrono>

#include <fmt/format.h>

#include "services/data_transfer/points.hpp"
#include "services/data_transfer/writing.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::database");

namespace quorvanta::services::data_transfer {
namespace {

constexpr std::uint64_t kDefaultBatch = 1000;

void join_into(std::string& out, std::string_view line) {
  if (!out.empty()) out.push_back('\n');
  out.append(line);
}

}  // namespace

void import_rows(const ImportRequest& request, const LineSink& sink) {
  bool has_time = false;
  for (const auto& m : request.field_mappings) has_time = has_time || m.field_type == "time";
  if (!has_time) throw TransferError("未找到时间字段映射");
  const std::uint64_t batch_size = request.options.batch_size.value_or(kDefaultBatch);
  if (batch_size == 0) throw TransferError("批次大小必须至少为 1");
  const bool skip_errors = request.options.skip_errors.value_or(false);

  std::uint64_t imported = 0;
  std::uint64_t errors = 0;
  const auto now = time::now();
  std::string batch;
  std::uint64_t in_batch = 0;
  auto send = [&] {
    if (in_batch == 0) return;
    try {
      sink(request.database, batch);
      imported += in_batch;
      QLOG_INFO("成功导入 {} 行数据", in_batch);
    } catch (const std::exception& e) {
      if (!skip_errors) throw TransferError(fmt::format("写入数据失败: {}", e.what()));
      errors += in_batch;
      QLOG_ERROR("跳过错误批次: {}", e.what());
    }
    batch.clear();
    in_batch = 0;
  };

  std::uint64_t in_rows = 0;
  for (const auto& row : request.data) {
    try {
      join_into(batch, import_row_to_line(row, request.field_mappings, request.measurement, now));
      ++in_batch;
    } catch (const ConversionError& e) {
      ++errors;
      if (!skip_errors) throw TransferError(fmt::format("数据转换失败: {}", e.what()));
      QLOG_ERROR("跳过错误行: {}", e.what());
    }
    if (++in_rows == batch_size) {
      send();
      in_rows = 0;
    }
  }
  send();
  QLOG_INFO("数据导入完成: 成功 {} 行, 错误 {} 行", imported, errors);
  if (imported == 0 && errors > 0)
    throw TransferError(fmt::format("数据导入失败: 全部 {} 行均未导入", errors));
}

}  // namespace quorvanta::services::data_transfer
