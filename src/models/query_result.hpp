#pragma once
// The result of any query as the interface receives it, and the single-series builder.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::models {

// One row of cells in column order.
using Row = boost::json::array;

// How a reader hands over the rows it decodes: as values, or already written out for a command
// answer (see WrittenRows).
enum class RowForm { Values, Written };

// The rows of a series in their compact answer text, written cell by cell as they were decoded:
// `text` is the whole "values" array exactly as the writer gives it for the same cells. Rows a
// decoder keeps in a form of its own leave `text` empty and set `write`, which appends that same
// text to an answer when it is made.
struct WrittenRows {
  std::string text;
  std::size_t rows = 0;
  std::size_t widest = 0;  // the most cells in one row
  std::function<void(std::string& out)> write;
  std::size_t expected_size = 0;  // with `write`: about the size of its text
  std::shared_ptr<void> store;    // what the decoder that set `write` keeps; only it reads it

  void append_to(std::string& out) const {
    if (write)
      write(out);
    else
      out.append(text);
  }
  std::size_t size() const { return write ? expected_size : text.size(); }
};

struct Series {
  std::string name;
  std::vector<std::string> columns;
  std::vector<Row> values;
  std::optional<std::map<std::string, std::string>> tags;
  // When set, the series' rows are this text and `values` is empty.
  std::shared_ptr<const WrittenRows> written;
};

// One statement's part of a result.
struct QueryResultItem {
  std::optional<std::vector<Series>> series;
  std::optional<std::string> error;
};

enum class ExecutionMessageType { Success, Warning, Error, Info };

struct ExecutionMessage {
  ExecutionMessageType message_type = ExecutionMessageType::Info;
  time::Timestamp timestamp{};
  std::string message;
  std::optional<std::string> details;
  std::optional<std::string> sql_statement;
};

struct ExecutionStatistics {
  std::optional<std::uint64_t> affected_rows;
  std::optional<std::uint64_t> inserted_rows;
  std::optional<std::uint64_t> updated_rows;
  std::optional<std::uint64_t> deleted_rows;
  std::optional<std::uint64_t> warnings;
  std::optional<std::uint64_t> errors;
};

// One step of an execution plan; steps form a tree.
struct ExecutionPlanStep {
  std::string operation;
  std::optional<double> cost;
  std::optional<std::uint64_t> rows;
  std::optional<std::string> details;
  std::optional<std::vector<ExecutionPlanStep>> children;
};

struct ExecutionPlan {
  std::vector<ExecutionPlanStep> steps;
  std::optional<double> total_cost;
  std::optional<std::uint64_t> estimated_rows;
};

struct AggregationInfo {
  std::optional<std::int64_t> count;
  std::optional<double> sum;
  std::optional<double> avg;
  std::optional<double> max;
  std::optional<double> min;
};

struct QueryResult {
  std::vector<QueryResultItem> results;
  std::optional<std::uint64_t> execution_time;  // milliseconds
  std::optional<std::uint64_t> row_count;
  std::optional<std::string> error;
  std::optional<std::vector<ExecutionMessage>> messages;
  std::optional<ExecutionStatistics> statistics;
  std::optional<ExecutionPlan> execution_plan;
  std::optional<AggregationInfo> aggregations;
  std::optional<std::string> sql_type;
  std::optional<std::vector<Row>> data;
  std::optional<std::vector<std::string>> columns;
  // Set for the rows of a command answer (written series, or rows held once): `data` is left
  // empty and written from the series (the one series' rows, or their grid) by
  // serialize_query_result; the pretty and value forms read written rows back first. Other
  // readers of `data` never get such a result.
  bool data_from_series = false;
};

// Wraps a table into one result item holding one series "query_result", and the same table
// once more in the flat data/columns members. No columns and no rows give an item without
// series.
QueryResult build_query_result(std::vector<std::string> columns, std::vector<Row> rows,
                               std::uint64_t execution_time);
// build_query_result for written rows: the series holds them and "data" is written from it.
QueryResult build_written_result(std::vector<std::string> columns,
                                 std::shared_ptr<const WrittenRows> rows,
                                 std::uint64_t execution_time);

// The result of InfluxQL statements: `results` holds one item per statement with every series,
// rowCount counts the rows of all series and `error` is the first statement error. With one
// series in all, columns and data are that series' own; with several, see flatten_series; with
// none, both are empty.
QueryResult build_statements_result(std::vector<QueryResultItem> statements,
                                    std::uint64_t execution_time);

// The number of rows of every series of every item, written or not.
std::uint64_t count_series_rows(const std::vector<QueryResultItem>& items);

// The rows of every series of every item in order, in one grid: a "name" column with the series
// name, one column per tag key (tag keys in order of first appearance) holding the series' tag
// value, then the series' columns, those of one name (and occurrence within a series) sharing a
// grid column in order of first appearance; a series' column named like a tag key shares that
// tag's column. A cell a series does not have is null. Grid column names are made unique by a
// suffix "_1", "_2", ... (a series column called "name" is shown as "name_1").
struct SeriesGrid {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};
// Written rows are not read here (serialize_query_result lays those out itself).
SeriesGrid flatten_series(const std::vector<QueryResultItem>& items);

// The compact text form (command replies), appended to `out`. Written rows are copied as they
// are; the text equals that of the same result with every row as values.
void serialize_query_result(const QueryResult& result, std::string& out);
// Gives the text of the result's written rows that nothing else shares to
// utils::give_back_text_buffer, for the next answer; those series hold no rows afterwards.
void give_back_written_rows(QueryResult& result);
// The indented text form (exports), appended to `out`.
void serialize_query_result_pretty(const QueryResult& result, std::string& out);
// The result as a free JSON value; written out, its keys appear sorted.
boost::json::value query_result_to_value(const QueryResult& result);
// A readable one-line form for debug log lines.
std::string describe_query_result(const QueryResult& result);

}  // namespace quorvanta::models

template <>
struct quorvanta::json::EnumNames<quorvanta::models::ExecutionMessageType> {
  static constexpr std::array<std::string_view, 4> names = {"success", "warning", "error", "info"};
};

QV_JSON_RECORD(quorvanta::models::Series);
QV_JSON_RECORD(quorvanta::models::QueryResultItem);
QV_JSON_RECORD(quorvanta::models::ExecutionMessage);
QV_JSON_RECORD(quorvanta::models::ExecutionStatistics);
QV_JSON_RECORD(quorvanta::models::ExecutionPlanStep);
QV_JSON_RECORD(quorvanta::models::ExecutionPlan);
QV_JSON_RECORD(quorvanta::models::AggregationInfo);
QV_JSON_RECORD(quorvanta::models::QueryResult);
