#pragma once
// The records of data writing, import and export as they cross the command channel: input
// formats, write options, data points, the requests and results of the write, import and
// export commands.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "utils/json/record.hpp"
#include "utils/json/request_text.hpp"
#include "utils/time.hpp"

namespace quorvanta::services::data_transfer {

enum class DataFormat : std::uint8_t { LineProtocol, Csv, Json };
std::string_view format_name(DataFormat format);

struct WriteOptions {
  std::optional<std::string> precision;         // what a CSV or JSON epoch number counts; absent ns
  std::optional<std::string> retention_policy;  // accepted, not used
  std::optional<std::string> consistency;       // accepted, not used
  std::optional<std::uint64_t> batch_size;      // lines per request; absent: 1000
};

// The time of a point as the interface sent it. A date and time: the instant when it lies
// within 64-bit nanoseconds, otherwise only the text (such a point cannot be written). A number
// since 1970 (a JSON number, or a text that is wholly one): `epoch`, its digits in `text`,
// counting the unit of the write's precision.
struct PointTime {
  std::optional<time::Timestamp> instant;
  std::string text;
  bool epoch = false;
  bool sent_as_text = false;  // an epoch number that came as a JSON text, echoed as one
};

struct DataPoint {
  std::string measurement;
  std::map<std::string, std::string> tags;
  std::map<std::string, boost::json::value> fields;
  std::optional<PointTime> timestamp;
};

struct DataWriteRequest {
  std::string connection_id;
  std::string database;
  std::string measurement;
  DataFormat format = DataFormat::LineProtocol;
  std::string data;
  std::optional<WriteOptions> options;
};

struct BatchWriteRequest {
  std::string connection_id;
  std::string database;
  std::vector<DataPoint> points;
  std::optional<std::string> precision;  // what an epoch number of a point counts; absent ns
};

struct DataWriteResult {
  bool success = true;
  std::string message;
  std::uint64_t points_written = 0;
  std::vector<std::string> errors;
  std::uint64_t duration = 0;
  std::uint64_t rows_at_import_time = 0;  // CSV and JSON rows without a time of their own
};

struct PointWriteError {
  DataPoint point;
  std::string error;
  std::uint64_t line = 0;
};

struct BatchWriteResult {
  bool success = true;
  std::uint64_t points_written = 0;
  std::vector<PointWriteError> errors;
  std::uint64_t duration = 0;
  std::uint64_t rows_at_import_time = 0;  // points without a time of their own
};

// ---- import ---------------------------------------------------------------------------------

struct FieldMapping {
  std::string source_field;  // accepted, not used: values go with mappings by position
  std::string target_field;
  std::string field_type;  // "time", "tag" or "field"
  std::optional<std::string> data_type;
  // For "time": what a number in the column counts since 1970 ("s", "ms", "us", "ns");
  // absent means nanoseconds.
  std::optional<std::string> time_unit;
};

struct ImportOptions {
  std::optional<std::uint64_t> batch_size;
  std::optional<bool> skip_errors;
  // The number in the file of the first row sent (from 1; absent 1), so that a file sent in
  // parts is numbered as the file is in every text.
  std::optional<std::uint64_t> first_row;
};

// The rows of an import, each a JSON array, read in place from the parsed request (which then
// outlives them) rather than copied cell by cell; rows read from text are held here. Or the
// JSON text of the rows (an array of arrays, which outlives them), each row parsed only when it
// is reached, so that no more than one row is ever held as values.
class ImportRows {
 public:
  ImportRows() = default;
  explicit ImportRows(boost::json::array rows);
  explicit ImportRows(const boost::json::array* rows) : rows_(rows) {}
  static ImportRows of_text(std::string_view rows);

  // The rows in order, each handed to `row` as its cells. Throws json::JsonError for a row of
  // the text that is no JSON (the rows before it handed over).
  void each(const std::function<void(std::span<const json::Cell> row)>& row) const;
  // The parsed rows (none for the text form).
  std::size_t size() const { return rows_ ? rows_->size() : 0; }
  const boost::json::array& operator[](std::size_t i) const { return (*rows_)[i].get_array(); }
  const boost::json::array& all() const;

 private:
  std::shared_ptr<const boost::json::array> owned_;
  const boost::json::array* rows_ = nullptr;
  std::optional<std::string_view> text_;
};

struct ImportRequest {
  std::string connection_id;
  std::string database;
  std::string measurement;
  std::vector<FieldMapping> field_mappings;
  ImportRows data;
  ImportOptions options;
};

// The answer of an import that ran to its end.
struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t failed = 0;               // rows left out and rows of batches that failed
  std::uint64_t rows_at_import_time = 0;  // rows without a time of their own
};

// ---- export ---------------------------------------------------------------------------------

enum class ExportFormat : std::uint8_t { Csv, Excel, Json, Sql };

struct ExportOptions {
  std::optional<bool> include_headers;      // CSV: false leaves the header out
  std::optional<std::string> delimiter;     // CSV: between cells; absent ","
  std::optional<std::string> encoding;      // accepted, not used: UTF-8 always
  std::optional<bool> compression;          // accepted, not used
  std::optional<std::uint64_t> chunk_size;  // accepted, not used
};

struct DataExportRequest {
  std::string connection_id;
  std::string database;
  std::string query;
  ExportFormat format = ExportFormat::Csv;
  std::string file_path;
  std::optional<ExportOptions> options;
};

struct DataExportResult {
  bool success = false;
  std::string message;
  std::optional<std::string> file_path;
  std::uint64_t row_count = 0;
  std::uint64_t file_size = 0;
  std::uint64_t duration = 0;
  std::vector<std::string> errors;
};

// The four formats with their id, name, description, extension and media type.
boost::json::value export_format_list();

}  // namespace quorvanta::services::data_transfer

template <>
struct quorvanta::json::EnumNames<quorvanta::services::data_transfer::DataFormat> {
  static constexpr std::array<std::string_view, 3> names = {"LineProtocol", "Csv", "Json"};
};
template <>
struct quorvanta::json::EnumNames<quorvanta::services::data_transfer::ExportFormat> {
  static constexpr std::array<std::string_view, 4> names = {"Csv", "Excel", "Json", "Sql"};
};

QV_JSON_RECORD(quorvanta::services::data_transfer::WriteOptions);
QV_JSON_RECORD(quorvanta::services::data_transfer::PointTime);
QV_JSON_RECORD(quorvanta::services::data_transfer::DataPoint);
QV_JSON_RECORD(quorvanta::services::data_transfer::DataWriteRequest);
QV_JSON_RECORD(quorvanta::services::data_transfer::BatchWriteRequest);
QV_JSON_RECORD(quorvanta::services::data_transfer::DataWriteResult);
QV_JSON_RECORD(quorvanta::services::data_transfer::PointWriteError);
QV_JSON_RECORD(quorvanta::services::data_transfer::BatchWriteResult);
QV_JSON_RECORD(quorvanta::services::data_transfer::FieldMapping);
QV_JSON_RECORD(quorvanta::services::data_transfer::ImportOptions);
QV_JSON_RECORD(quorvanta::services::data_transfer::ImportRows);
QV_JSON_RECORD(quorvanta::services::data_transfer::ImportRequest);
QV_JSON_RECORD(quorvanta::services::data_transfer::ImportResult);
QV_JSON_RECORD(quorvanta::services::data_transfer::ExportOptions);
QV_JSON_RECORD(quorvanta::services::data_transfer::DataExportRequest);
QV_JSON_RECORD(quorvanta::services::data_transfer::DataExportResult);
