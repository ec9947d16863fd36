#pragma once
// Turns the binary rows of an IoTDB statement reply into result columns and JSON rows. A reply
// may come in several batches; the layout is planned once from the first reply and every batch
// is appended to the same rows. Decoding never fails: short or malformed data gives nulls or
// fewer rows. Time is linear in the rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/iotdb/drivers/official_thrift.hpp"
#include "models/query_result.hpp"

namespace quorvanta::database::iotdb {

enum class ValueType { Boolean, Int32, Int64, Float, Double, Text, Date, Timestamp, Blob, Unknown };

// By the upper-cased type name; STRING reads as Text.
ValueType value_type_from_name(std::string_view name);

// How the columns of a reply map onto its buffers.
struct ResultLayout {
  // The result's column names: "Time" first when the rows carry their time.
  std::vector<std::string> columns;
  bool time_cell = false;
  struct Column {
    std::size_t buffer = 0;  // index into the value buffers
    ValueType type = ValueType::Text;
    std::string type_name;
  };
  // One per value column, in column order (the time column excluded).
  std::vector<Column> values;
};

// The layout of a reply. Columns are mapped to buffers through the column-name index when the
// reply carries one (a series named twice has one buffer), else by position. The time is shown
// unless the server said to ignore it; a first column already named "time" (any case) takes it.
ResultLayout plan_result_layout(const StatementReply& reply);

// Appends the rows of one column-layout batch: one row per 8-byte time, each column read with
// its own cursor over the values of its present rows.
void decode_data_set(const ResultLayout& layout, const DataSetBatch& batch,
                     std::vector<models::Row>& rows);

// Appends the rows of row blobs: each blob holds one row's values packed in column order.
void decode_row_blobs(const ResultLayout& layout, const std::vector<std::string>& blobs,
                      std::vector<models::Row>& rows);

// The 8-byte big-endian times of a time buffer; trailing bytes of a partial time are ignored.
std::vector<std::int64_t> parse_iotdb_timestamps(std::string_view buffer);

// "YYYY-MM-DD" of a DATE value as the server packs it, the number yyyyMMdd (a year above 9999
// written "+YYYYY-MM-DD"); nothing when the number is no date of the calendar.
std::optional<std::string> format_iotdb_date(std::int32_t yyyymmdd);

}  // namespace quorvanta::database::iotdb
