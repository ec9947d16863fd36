#pragma once
// A query's result as a CSV or JSON file, as the query path shows it, and the texts the export
// files give the cells JSON has no number for.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/query_result.hpp"
#include "services/data_transfer/export_error.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services {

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

// One cell of a table export's CSV: null empty, booleans and numbers as JSON writes them (a
// double without a JSON number as non_finite_text), every text between double quotes with inner
// quotes doubled whether it needs them or not, arrays and objects as compact JSON unquoted.
void append_csv_cell_texts_quoted(std::string& out, const boost::json::value& cell);

// Writes the result to the file as "csv" (the header and rows of its ResultTable) or "json" (the
// indented result) and answers "成功导出 {} 行数据到 {}". The file is written beside the target
// under a temporary name and renamed over it at the end, so a failure leaves any earlier file
// as it was. A target paths::check_write_target refuses is answered "创建文件失败: {reason}"
// and nothing is written. Throws ExportError with the user's text.
std::string write_table_export(const models::QueryResult& result, const std::string& format,
                               const std::string& file_path);

// The CSV export of a client that speaks InfluxQL over /query (the 1.x client, or the unified
// client on a 1.x server): the rows of stream_query_rows go to the file as they are handed
// over, so memory does not grow with the row count. Answers like write_table_export; nothing,
// and nothing sent, for any other client. A failed query or statement throws ExportError
// "查询数据失败: {}".
std::optional<std::string> stream_csv_export(const database::DatabaseClient& client,
                                             const std::string& database,
                                             const std::string& statement,
                                             const std::string& file_path);

}  // namespace quorvanta::services
