#pragma once
// Summaries, canned queries and exports of one database or table: the point and series counts
// of a database, the four quick table queries and the preview, a table's statistics, its rows
// as a CSV or JSON file, and the database's structure as one JSON document. Every name placed
// into InfluxQL is a quoted identifier.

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

struct DatabaseStats {
  std::string name;
  std::uint64_t size = 0;  // data points of the first ten measurements
  std::uint64_t series_count = 0;
  std::uint64_t measurement_count = 0;
  std::vector<models::RetentionPolicy> retention_policies;
  std::optional<std::string> last_write;
};

DatabaseStats collect_database_stats(const database::DatabaseClient& client,
                                     const std::string& database);

// The count cells: the second cell of a first row. The database statistics accept a JSON
// integer or a text of decimal digits (one leading "+" allowed) that fits 64 bits; the table
// statistics accept integers only, a positive one beyond the signed range counting 0.
std::uint64_t point_count_cell(const std::vector<models::Row>& rows);
std::int64_t signed_count_cell(const std::vector<models::Row>& rows);

// The values rows of the first series of the first item; empty when there are none.
std::vector<models::Row> first_series_rows(const models::QueryResult& result);

// The statement of one canned table query ("SELECT", "COUNT", "FIRST", "LAST"); throws
// ExportError "不支持的查询类型: {}" for any other kind.
std::string table_query_statement(bool iotdb, const std::string& database, const std::string& table,
                                  const std::string& query_type,
                                  std::optional<std::uint32_t> limit);
std::string preview_statement(bool iotdb, const std::string& table, std::int64_t limit);

// The table's summary as a free value (keys written sorted). Never fails: a failed statement
// only leaves its part at the fallback value.
boost::json::value collect_table_statistics(const database::DatabaseClient& client,
                                            const std::string& database, const std::string& table);

// SELECT * FROM "table" ORDER BY time DESC, with " LIMIT n" when given.
std::string export_statement(const std::string& table, std::optional<std::uint32_t> limit);

// One CSV cell: null empty, booleans and numbers as JSON writes them, texts between double
// quotes with inner quotes doubled, arrays and objects as compact JSON.
void append_csv_cell(std::string& out, const boost::json::value& cell);

// Writes the result to the file as "csv" (columns and rows of the first series) or "json" (the
// indented result) and answers "成功导出 {} 行数据到 {}". The file is written beside the target
// under a temporary name and renamed over it at the end, so a failure leaves any earlier file
// as it was. Throws ExportError with the user's text.
std::string write_table_export(const models::QueryResult& result, const std::string& format,
                               const std::string& file_path);

// A failed streamed query: what() is "查询数据失败: {}" with the cause, cause() the cause alone.
class QueryStreamError : public utils::CausedError<ExportError> {
 public:
  explicit QueryStreamError(const std::string& cause)
      : utils::CausedError<ExportError>("查询数据失败: " + cause, cause) {}
};

// Receives the first series of a streamed answer: its columns once, then each of its rows.
// Returning false stops the transfer.
class SeriesVisitor {
 public:
  virtual ~SeriesVisitor() = default;
  virtual bool columns(const std::vector<std::string>& names) = 0;
  virtual bool row(const boost::json::array& cells) = 0;
};

// Runs the statement on a client that speaks InfluxQL over /query (the 1.x client, or the
// unified client on a 1.x server) with the answer asked for in chunks, and hands the first
// series to the visitor as it arrives, so memory does not grow with the row count. Gives the
// rows handed over (up to a stop by the visitor); nothing, and nothing sent, for any other
// client. A failed query throws QueryStreamError.
std::optional<std::uint64_t> stream_first_series(const database::DatabaseClient& client,
                                                 const std::string& database,
                                                 const std::string& statement,
                                                 SeriesVisitor& visitor);

// The CSV export of a client that speaks InfluxQL over /query (the 1.x client, or the unified
// client on a 1.x server): the statement's answer is asked for in chunks and each row is written
// to the file as it arrives, so memory does not grow with the row count. Answers like
// write_table_export; nothing, and nothing sent, for any other client. A failed query throws
// ExportError "查询数据失败: {}".
std::optional<std::string> stream_csv_export(const database::DatabaseClient& client,
                                             const std::string& database,
                                             const std::string& statement,
                                             const std::string& file_path);

// The database's measurements with their keys and its retention policies, an IoTDB storage
// group's timeseries, or the object-storage notice. Throws ExportError when the measurement or
// timeseries listing fails.
boost::json::value collect_database_metadata(const database::DatabaseClient& client,
                                             const std::string& database,
                                             time::Timestamp exported_at);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::DatabaseStats);
