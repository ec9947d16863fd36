#pragma once
// Summaries, canned queries and exports of one database or table: the point and series counts
// of a database, the four quick table queries and the preview, a table's statistics, its rows
// as a CSV or JSON file, and the database's structure as one JSON document. Every name placed
// into InfluxQL is a quoted identifier; every path placed into an IoTDB statement follows the
// IoTDB path grammar.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "models/query_result.hpp"
#include "models/structure.hpp"
#include "utils/error.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services {

// what() is the whole text the user sees.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An IoTDB name outside the path grammar, refused before any statement is sent: what() is
// "无效的存储组路径: {}" or "无效的设备路径: {}", which a command answers behind its own phrase.
class IoTDBPathError : public ExportError {
 public:
  using ExportError::ExportError;
};

struct DatabaseStats {
  std::string name;
  std::uint64_t size = 0;  // data points of the first ten measurements
  std::uint64_t series_count = 0;
  std::uint64_t measurement_count = 0;
  std::vector<models::RetentionPolicy> retention_policies;
  std::optional<std::string> last_write;
};

// On IoTDB the devices and timeseries below the storage group are counted by the server
// (COUNT DEVICES and COUNT TIMESERIES of its descendants), and the points of the first ten
// devices are the sum of their per-series counts; a storage group outside the path grammar is
// refused as "获取测量列表失败: 无效的存储组路径: {}".
DatabaseStats collect_database_stats(const database::DatabaseClient& client,
                                     const std::string& database);

// Every path below an IoTDB storage group as a pattern: root.sg.** for root.sg; a path whose
// last node is ** already is one. Throws IoTDBPathError "无效的存储组路径: {}" unless the path
// follows the path grammar, wildcards allowed.
std::string iotdb_descendants(std::string_view database);
// The counts of an IoTDB COUNT or SELECT COUNT answer: the cells of its first row under a
// column named count(...), in column order, each a whole number of at least 0 (0 otherwise).
std::vector<std::uint64_t> iotdb_counts(const models::QueryResult& result);

// The count cells of a first row: the largest of the cells after the first (COUNT(*) counts each
// field apart). The database statistics read each as a JSON integer or a text of decimal digits
// (one leading "+" allowed) that fits 64 bits; the table statistics read integers only, a
// positive one beyond the signed range not counted.
std::uint64_t point_count_cell(const std::vector<models::Row>& rows);
std::int64_t signed_count_cell(const std::vector<models::Row>& rows);

// The values rows of the first series of the first item; empty when there are none.
std::vector<models::Row> first_series_rows(const models::QueryResult& result);

// The statement of one canned table query ("SELECT", "COUNT", "FIRST", "LAST"); throws
// ExportError "不支持的查询类型: {}" for any other kind. On IoTDB the database and the table's
// path must follow the path grammar, wildcards allowed, or IoTDBPathError is thrown; so must
// the table of the preview and of the statistics.
std::string table_query_statement(bool iotdb, const std::string& database, const std::string& table,
                                  const std::string& query_type,
                                  std::optional<std::uint32_t> limit);
std::string preview_statement(bool iotdb, const std::string& table, std::int64_t limit);

// The table's summary as a free value (keys written sorted). Past the refusal of an IoTDB
// path it never fails: a failed statement only leaves its part at the fallback value. An IoTDB
// answer holds one count per series and no time: its first count is the table's.
boost::json::value collect_table_statistics(const database::DatabaseClient& client,
                                            const std::string& database, const std::string& table);

// SELECT * FROM "table" ORDER BY time DESC, with " LIMIT n" when given. On IoTDB the table's
// path is found and checked as for the table queries.
std::string export_statement(bool iotdb, const std::string& database, const std::string& table,
                             std::optional<std::uint32_t> limit);

// One CSV cell: null empty, booleans and numbers as JSON writes them, texts between double
// quotes with inner quotes doubled, arrays and objects as compact JSON.
void append_csv_cell(std::string& out, const boost::json::value& cell);

// Writes the result to the file as "csv" (the header and rows of its ResultTable) or "json" (the
// indented result) and answers "成功导出 {} 行数据到 {}". The file is written beside the target
// under a temporary name and renamed over it at the end, so a failure leaves any earlier file
// as it was. A target paths::check_write_target refuses is answered "创建文件失败: {reason}"
// and nothing is written. Throws ExportError with the user's text.
std::string write_table_export(const models::QueryResult& result, const std::string& format,
                               const std::string& file_path);

// A failed streamed query: what() is "查询数据失败: {}" with the cause, cause() the cause alone.
class QueryStreamError : public utils::CausedError<ExportError> {
 public:
  explicit QueryStreamError(const std::string& cause)
      : utils::CausedError<ExportError>("查询数据失败: " + cause, cause) {}
};

// Receives the rows of a streamed answer as the query path shows them: the columns once, then
// each row. Returning false stops the transfer.
class QueryRowVisitor {
 public:
  virtual ~QueryRowVisitor() = default;
  virtual bool columns(const std::vector<std::string>& names) = 0;
  virtual bool row(const boost::json::array& cells) = 0;
  // Everything handed over so far is void: the answer holds several series, and its rows come
  // again from the start, led by the name and tag columns, once the last series is known.
  virtual bool restart() = 0;
};

// Runs the text (one or more statements) on a client that speaks InfluxQL over /query (the 1.x
// client, or the unified client on a 1.x server) with the answer asked for in chunks, and hands
// every row of every series of every statement to the visitor, so memory does not grow with
// the row count. One series in all goes straight through with its own columns. Several give the
// grid of models::flatten_series: the visitor is restarted when the second series begins, the
// answer is kept in a temporary file in the folder of `spool_beside` (always removed before
// returning) and handed over from it after the last chunk. Gives the rows of all series (up to
// a stop by the visitor); nothing, and nothing sent, for any other client. A failed query or a
// failed statement throws QueryStreamError; a failing temporary file throws ExportError.
std::optional<std::uint64_t> stream_query_rows(const database::DatabaseClient& client,
                                               const std::string& database,
                                               const std::string& statement,
                                               const std::string& spool_beside,
                                               QueryRowVisitor& visitor);

// How the export files write a double without a JSON number: "NaN", "Infinity" or "-Infinity".
std::string_view non_finite_text(double v);
// Appends a double's text to a file's cell: the JSON writer's digits, or non_finite_text.
void append_double_text(std::string& out, double v);
// A copy of the cells with every NaN and infinity as its text, for the JSON files (JSON has no
// number for them); nothing when the cells hold none.
std::optional<models::Row> non_finite_as_text(const models::Row& cells);

// The table a whole result shows, as the query path builds it: the columns and rows of its one
// series, the grid of models::flatten_series (its flat columns and data) when it holds several,
// its flat columns and data when it holds no series but rows; no table otherwise.
class ResultTable {
 public:
  explicit ResultTable(const models::QueryResult& result);
  ResultTable(const ResultTable&) = delete;
  ResultTable& operator=(const ResultTable&) = delete;

  bool has_table() const { return rows_ != nullptr; }
  // Only with a table.
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<models::Row>& rows() const { return *rows_; }

 private:
  models::SeriesGrid grid_;
  const std::vector<std::string>* columns_ = nullptr;
  const std::vector<models::Row>* rows_ = nullptr;
};

// The CSV export of a client that speaks InfluxQL over /query (the 1.x client, or the unified
// client on a 1.x server): the rows of stream_query_rows go to the file as they are handed
// over, so memory does not grow with the row count. Answers like write_table_export; nothing,
// and nothing sent, for any other client. A failed query or statement throws ExportError
// "查询数据失败: {}".
std::optional<std::string> stream_csv_export(const database::DatabaseClient& client,
                                             const std::string& database,
                                             const std::string& statement,
                                             const std::string& file_path);

// The database's measurements with their keys and its retention policies, an IoTDB storage
// group's timeseries (every one below it, as iotdb_descendants), or the object-storage notice.
// Throws ExportError when the measurement or timeseries listing fails, and
// "获取时间序列失败: 无效的存储组路径: {}" for an IoTDB database outside the path grammar.
boost::json::value collect_database_metadata(const database::DatabaseClient& client,
                                             const std::string& database,
                                             time::Timestamp exported_at);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::DatabaseStats);
