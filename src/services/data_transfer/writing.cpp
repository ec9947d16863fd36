#include "services/data_transfer/writing.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "services/data_transfer/points.hpp"
#include "services/data_transfer/send_ahead.hpp"
#include "utils/cancellation.hpp"
#include "utils/line_protocol.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kDataWrite);

namespace quorvanta::services::data_transfer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultBatch = 1000;

void join_into(std::string& out, std::string_view line) {
  if (!out.empty()) out.push_back('\n');
  out.append(line);
}

}  // namespace

std::optional<std::uint64_t> dropped_points(std::string_view error) {
  if (error.find("partial write") == std::string_view::npos ||
      error.find("unable to parse") != std::string_view::npos)
    return std::nullopt;
  const auto at = error.rfind("dropped=");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const char* first = error.data() + at + 8;
  const auto [end, ec] = std::from_chars(first, error.data() + error.size(), n);
  if (ec != std::errc() || end == first) return std::nullopt;
  return n;
}

std::string batch_failure(std::uint64_t batch, std::uint64_t first, std::uint64_t last,
                          std::string_view unit, std::string_view error) {
  const bool partial = error.find("partial write") != std::string_view::npos;
  return fmt::format("第 {} 批（第 {} 至 {} {}）: {}；{}", batch, first, last, unit, error,
                     partial ? "服务器已写入该批次中的部分数据" : "该批次的数据可能已部分写入");
}

namespace {

// Each point of a text as the server reads it (a string field may hold line feeds), handed to
// `point` with a carriage return before its line feed removed.
template <typename Point>
void each_point(std::string_view text, Point&& point) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = utils::point_end(text, start);
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    point(line);
  }
}

// The same for a text decoded a piece at a time: only the piece being cut is held, and a point
// that runs past it waits for the next piece (a larger one each time it does not fit, so that a
// long point is scanned a bounded number of times).
template <typename Point>
void each_point(json::StringText& text, Point&& point) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  std::string window;
  window.reserve(kPiece + 64);
  text.next(window, kPiece);
  std::size_t start = 0;
  for (;;) {
    if (start >= window.size() && text.left() == 0) return;
    const std::size_t end = utils::point_end(window, start);
    if (end == window.size() && text.left() > 0) {
      window.erase(0, start);
      start = 0;
      text.next(window, std::max(kPiece, window.size()));
      continue;
    }
    std::string_view line(window.data() + start, end - start);
    if (end < window.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    point(line);
  }
}

// The write of the points a text holds, handed over by `points(each)`.
template <typename Points>
DataWriteResult write_points_of(const DataWriteRequest& request, Clock::time_point start,
                                std::uint64_t rows_at_import_time, const LineSink& sink,
                                Points&& points) {
  const std::uint64_t batch_size =
      request.options && request.options->batch_size ? *request.options->batch_size : kDefaultBatch;
  if (batch_size == 0) throw TransferError("批次大小必须至少为 1");

  DataWriteResult result;
  result.rows_at_import_time = rows_at_import_time;
  // The batch being filled and the one on the wire; the send in flight alone touches `result`
  // until it is waited for.
  std::string filling;
  std::string sending;
  std::uint64_t in_batch = 0;
  std::uint64_t in_sending = 0;
  std::uint64_t batches = 0;
  std::uint64_t sent = 0;  // points in the batches before the one on the wire
  // Stopped by the caller: what was written before stays counted as written.
  const auto stopped = [&](bool in_flight) {
    QLOG_INFO("数据写入已停止: 已写入 {} 个数据点，停在第 {} 个", result.points_written, sent + 1);
    if (!in_flight)
      throw StoppedPartWay(
          fmt::format("写入已停止：已写入 {} 个数据点，停在第 {} 个，此后的数据点未写入",
                      result.points_written, sent + 1),
          result.points_written, sent + 1, true);
    throw StoppedPartWay(
        fmt::format("写入已停止：已写入 {} 个数据点，停在第 {} 个；第 {} 至 {} 个在写入时停止，"
                    "可能已部分写入",
                    result.points_written, sent + 1, sent + 1, sent + in_sending),
        result.points_written, sent + 1, true);
  };
  auto send = [&] {
    ++batches;
    if (utils::cancellation_requested()) stopped(false);
    try {
      sink(request.database, sending);
      result.points_written += in_sending;
      QLOG_DEBUG("成功写入 {} 个数据点", in_sending);
    } catch (const std::exception& e) {
      if (utils::cancellation_requested()) stopped(true);
      if (const auto dropped = dropped_points(e.what()); dropped && *dropped < in_sending)
        result.points_written += in_sending - *dropped;
      std::string error =
          fmt::format("批次写入失败: {}",
                      batch_failure(batches, sent + 1, sent + in_sending, "个数据点", e.what()));
      QLOG_ERROR("{}", error);
      result.errors.push_back(std::move(error));
    }
    sent += in_sending;
  };
  // Declared last: it waits for the send in flight before the state above goes.
  SendAhead ahead;
  // The batch filled so far goes on the wire while the next one is read.
  auto hand_over = [&] {
    if (in_batch == 0) return;
    ahead.wait();
    std::swap(filling, sending);
    in_sending = std::exchange(in_batch, 0);
    filling.clear();
    ahead.start(send);
  };
  points([&](std::string_view line) {
    // A line that starts with a visible ASCII character is no blank one.
    const auto first = line.empty() ? 0 : static_cast<unsigned char>(line.front());
    if ((first <= 0x20 || first >= 0x7F) && text::trim_unicode(line).empty()) return;
    join_into(filling, line);
    if (++in_batch == batch_size) hand_over();
  });
  hand_over();
  ahead.wait();

  result.duration = time::elapsed_ms(start);
  result.success = result.errors.empty();
  result.message = result.success ? fmt::format("成功写入 {} 个数据点", result.points_written)
                                  : fmt::format("写入完成，但有 {} 个错误", result.errors.size());
  if (result.rows_at_import_time > 0)
    result.message +=
        fmt::format("（{} 行没有时间，使用导入时间，每行递增 1 纳秒）", result.rows_at_import_time);
  QLOG_INFO("数据写入完成: {} 个数据点，耗时 {}ms", result.points_written, result.duration);
  return result;
}

// A CSV or JSON text as line protocol; the clock says how many rows took the time of the write.
std::string converted(const DataWriteRequest& request, std::string_view data, RowClock& clock) {
  try {
    const EpochUnit unit = epoch_unit(request.options ? request.options->precision : std::nullopt);
    return to_line_protocol(request.format, data, request.measurement, clock, unit);
  } catch (const ConversionError& e) {
    throw TransferError(e.what());
  }
}

}  // namespace

DataWriteResult write_text(const DataWriteRequest& request, const LineSink& sink) {
  return write_text(request, request.data, sink);
}

DataWriteResult write_text(const DataWriteRequest& request, std::string_view data,
                           const LineSink& sink) {
  const auto start = Clock::now();
  RowClock clock(time::now());
  std::string lines;
  std::string_view text = data;
  if (request.format != DataFormat::LineProtocol) {
    lines = converted(request, data, clock);
    text = lines;
  }
  return write_points_of(request, start, clock.taken(), sink,
                         [&](const auto& point) { each_point(text, point); });
}

DataWriteResult write_text(const DataWriteRequest& request, json::StringText& data,
                           const LineSink& sink) {
  if (request.format != DataFormat::LineProtocol) {
    // CSV and JSON are converted whole, as they are read.
    std::string text;
    data.rest(text);
    return write_text(request, text, sink);
  }
  return write_points_of(request, Clock::now(), 0, sink,
                         [&](const auto& point) { each_point(data, point); });
}

BatchWriteResult write_points(const BatchWriteRequest& request, const LineSink& sink) {
  const auto start = Clock::now();
  BatchWriteResult result;
  EpochUnit unit = EpochUnit::Nanoseconds;
  try {
    unit = epoch_unit(request.precision);
  } catch (const ConversionError& e) {
    throw TransferError(e.what());
  }
  RowClock clock(time::now());
  std::string lines;
  std::vector<std::size_t> written;                        // indexes of the points that gave a line
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // where each one's line is in `lines`
  for (std::size_t i = 0; i < request.points.size(); ++i) {
    try {
      const std::string line = point_to_line(request.points[i], clock, i, unit);
      join_into(lines, line);
      spans.emplace_back(lines.size() - line.size(), line.size());
      written.push_back(i);
    } catch (const ConversionError& e) {
      std::string error = fmt::format("数据点 {} 转换失败: {}", i + 1, e.what());
      QLOG_ERROR("{}", error);
      result.errors.push_back({request.points[i], std::move(error), i + 1});
    }
  }
  result.rows_at_import_time = clock.taken();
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
    const auto dropped = dropped_points(e.what());
    if (dropped && *dropped < written.size()) {
      // The server kept part of the batch: each point written again on its own (a point written
      // twice is stored once) tells which ones it keeps and why it refuses the others.
      for (std::size_t k = 0; k < written.size(); ++k) {
        const std::size_t i = written[k];
        try {
          sink(request.database, lines.substr(spans[k].first, spans[k].second));
          ++result.points_written;
        } catch (const std::exception& one) {
          result.errors.push_back(
              {request.points[i], fmt::format("批量写入失败: {}", one.what()), i + 1});
        }
      }
    } else {
      for (const std::size_t i : written)
        result.errors.push_back({request.points[i], error, i + 1});
    }
  }
  result.duration = time::elapsed_ms(start);
  result.success = result.errors.empty();
  QLOG_INFO("批量数据写入完成: {} 个数据点，{} 个错误，耗时 {}ms", result.points_written,
            result.errors.size(), result.duration);
  return result;
}

}  // namespace quorvanta::services::data_transfer
