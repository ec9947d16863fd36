#pragma once
// Text and records to line protocol: CSV and JSON text with a measurement, data points, and the
// rows of an import through their field mappings; the time texts all of them understand; and
// the quick shape test of a text before it is written. Pure functions: no I/O, no logging.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "services/data_transfer/records.hpp"
#include "utils/json/request_text.hpp"
#include "utils/line_protocol.hpp"
#include "utils/time.hpp"

namespace quorvanta::services::data_transfer {

// A conversion that cannot go on; what() is the user's text.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The time of rows that carry none (an empty or null time, or no time column): the clock read
// once, then one nanosecond more per row in file order, so that such rows neither overwrite
// each other nor lose their order.
class RowClock {
 public:
  explicit RowClock(time::Timestamp now) : start_(now.time_since_epoch().count()) {}
  // The time of the row at `index` (from 0, in file order), counted as one that took it.
  std::int64_t take(std::uint64_t index) {
    ++taken_;
    return start_ + static_cast<std::int64_t>(index);
  }
  std::uint64_t taken() const { return taken_; }

 private:
  std::int64_t start_;
  std::uint64_t taken_ = 0;
};

// The unit of a time given as a number since 1970.
enum class EpochUnit : std::uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };

// The unit a name gives: "s", "ms", "us" (also "u" and "µs"), "ns" (also "n"); absent or
// empty gives nanoseconds. Another name throws ConversionError "未知的时间单位: {}".
EpochUnit epoch_unit(const std::optional<std::string>& name);

// Nanoseconds since 1970 of a time text: empty gives nothing; a number is a count of `unit`
// since 1970 (in nanoseconds a whole number within 64 bits; in a coarser unit it may have a
// fraction and an exponent, down to whole nanoseconds); then RFC 3339 with an offset,
// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM:SS.fff", the same with "T", and "YYYY-MM-DD" alone,
// read as UTC. Throws ConversionError "无法解析时间戳: {}", or "时间戳超出范围: {}" for a time
// outside 64-bit nanoseconds.
std::optional<std::int64_t> timestamp_nanos(std::string_view text,
                                            EpochUnit unit = EpochUnit::Nanoseconds);

// The text without a leading UTF-8 byte-order mark.
std::string_view without_bom(std::string_view text);

// CSV text (RFC 4180 quoting, header first) to lines: "time"/"timestamp" columns give the
// time (numbers in `unit`), numeric cells fields, other cells tags.
std::string csv_to_lines(std::string_view data, std::string_view measurement, RowClock& clock,
                         EpochUnit unit = EpochUnit::Nanoseconds);
// A JSON object or an array of objects to lines: booleans, numbers and numeric texts are
// fields, other texts tags; "time"/"timestamp" members give the time (numbers in `unit`).
std::string json_to_lines(std::string_view data, std::string_view measurement, RowClock& clock,
                          EpochUnit unit = EpochUnit::Nanoseconds);
// `index` is the object's place among the rows, for the clock.
std::string json_object_to_line(const boost::json::object& object, std::string_view measurement,
                                RowClock& clock, std::uint64_t index,
                                EpochUnit unit = EpochUnit::Nanoseconds);
// One point; every field is written, its type from its JSON type. A point without a time takes
// the clock's time of `index`, its place among the points; an epoch number counts `unit`.
std::string point_to_line(const DataPoint& point, RowClock& clock, std::uint64_t index,
                          EpochUnit unit = EpochUnit::Nanoseconds);

// The lines of an import's rows through its mappings, the room of each line kept for the next.
// A time mapping's `time_unit` says what a number in its column counts.
class ImportLines {
 public:
  ImportLines(const std::vector<FieldMapping>& mappings, std::string_view measurement);
  // Appends the line of the row at `index` (from 0) to `out`; throws ConversionError, leaving
  // `out` as it was.
  void append(std::string& out, std::span<const json::Cell> row, RowClock& clock,
              std::uint64_t index);

 private:
  enum class Role : std::uint8_t { Time, Tag, Float, Integer, Boolean, Text, Unknown };
  struct Column {
    const FieldMapping* mapping;
    Role role;
    EpochUnit unit;
  };
  std::vector<Column> columns_;
  utils::LineBuilder line_;
  std::string scratch_;
};

// The line of one import row at `index` (from 0), as ImportLines writes it.
std::string import_row_to_line(const boost::json::array& row,
                               const std::vector<FieldMapping>& mappings,
                               std::string_view measurement, RowClock& clock, std::uint64_t index);

// The text of `data` as it would be written: line protocol unchanged, CSV and JSON converted
// with their epoch numbers in `unit`.
std::string to_line_protocol(DataFormat format, std::string_view data, std::string_view measurement,
                             RowClock& clock, EpochUnit unit = EpochUnit::Nanoseconds);

// The quick shape test of a text; throws ConversionError with the first fault.
void validate_format(DataFormat format, std::string_view data);

// The lines of a text: cut at "\n" with a "\r" before it removed, no line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// The first `limit` lines, joined by "\n".
std::string first_lines(std::string_view text, std::uint64_t limit);

}  // namespace quorvanta::services::data_transfer
