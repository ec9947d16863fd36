#include "models/query_result.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "models/series_grid.hpp"
#include "utils/text.hpp"

namespace quorvanta::models {
namespace {

template <typename T, typename F>
std::string optional_text(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string quoted(const std::string& s) {
  return text::debug_quote(s);
}

std::string describe_series(const Series& s) {
  std::string columns;
  for (const auto& c : s.columns) columns += (columns.empty() ? "" : ", ") + quoted(c);
  return fmt::format("Series {{ name: {}, columns: [{}], values: {} rows, tags: {} }}",
                     quoted(s.name), columns, s.values.size(),
                     optional_text(s.tags, [](const auto& t) {
                       std::string out;
                       for (const auto& [k, v] : t)
                         out += (out.empty() ? "" : ", ") + quoted(k) + ": " + quoted(v);
                       return "{" + out + "}";
                     }));
}

std::string describe_item(const QueryResultItem& item) {
  return fmt::format("QueryResultItem {{ series: {}, error: {} }}",
                     optional_text(item.series,
                                   [](const auto& list) {
                                     std::string out;
                                     for (const auto& s : list)
                                       out += (out.empty() ? "" : ", ") + describe_series(s);
                                     return "[" + out + "]";
                                   }),
                     optional_text(item.error, quoted));
}

}  // namespace

// True when the flat table is the one series of the one item, as build_query_result makes it.
bool data_repeats_series(const QueryResult& r) {
  if (!r.data || r.data->empty() || r.results.size() != 1) return false;
  const auto& series = r.results.front().series;
  return series && series->size() == 1 && series->front().values == *r.data;
}

void serialize_query_result(const QueryResult& result, std::string& out) {
  json::Writer w;
  w.buffer().swap(out);
  if (!data_repeats_series(result)) {
    json::Traits<QueryResult>::write(w, result);
    out = std::move(w).str();
    return;
  }
  // The same members as the record's own writer, with the text of the series' rows written
  // once and copied for "data".
  using json::Traits;
  const QueryResultItem& item = result.results.front();
  const Series& series = item.series->front();
  w.begin_object();
  w.key("results");
  w.begin_array();
  w.begin_object();
  w.key("series");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string(series.name);
  w.key("columns");
  Traits<std::vector<std::string>>::write(w, series.columns);
  w.key("values");
  const std::size_t rows_begin = w.buffer().size();
  Traits<std::vector<Row>>::write(w, series.values);
  const std::size_t rows_length = w.buffer().size() - rows_begin;
  w.key("tags");
  Traits<std::optional<std::map<std::string, std::string>>>::write(w, series.tags);
  w.end_object();
  w.end_array();
  w.key("error");
  Traits<std::optional<std::string>>::write(w, item.error);
  w.end_object();
  w.end_array();
  w.key("executionTime");
  Traits<std::optional<std::uint64_t>>::write(w, result.execution_time);
  w.key("rowCount");
  Traits<std::optional<std::uint64_t>>::write(w, result.row_count);
  w.key("error");
  Traits<std::optional<std::string>>::write(w, result.error);
  if (result.messages) {
    w.key("messages");
    Traits<std::vector<ExecutionMessage>>::write(w, *result.messages);
  }
  if (result.statistics) {
    w.key("statistics");
    Traits<ExecutionStatistics>::write(w, *result.statistics);
  }
  if (result.execution_plan) {
    w.key("executionPlan");
    Traits<ExecutionPlan>::write(w, *result.execution_plan);
  }
  if (result.aggregations) {
    w.key("aggregations");
    Traits<AggregationInfo>::write(w, *result.aggregations);
  }
  if (result.sql_type) {
    w.key("sqlType");
    w.string(*result.sql_type);
  }
  w.key("data");
  w.raw("");
  std::string& text = w.buffer();
  text.reserve(text.size() + rows_length + 64);
  text.append(text, rows_begin, rows_length);
  if (result.columns) {
    w.key("columns");
    Traits<std::vector<std::string>>::write(w, *result.columns);
  }
  w.end_object();
  out = std::move(w).str();
}

void serialize_query_result_pretty(const QueryResult& result, std::string& out) {
  json::Writer w(json::Writer::Style::Pretty);
  w.buffer().swap(out);
  json::Traits<QueryResult>::write(w, result);
  out = std::move(w).str();
}

boost::json::value query_result_to_value(const QueryResult& result) {
  return json::to_value(result);
}

std::string describe_query_result(const QueryResult& result) {
  std::string items;
  for (const auto& item : result.results)
    items += (items.empty() ? "" : ", ") + describe_item(item);
  const auto number = [](auto n) { return fmt::format("{}", n); };
  return fmt::format(
      "QueryResult {{ results: [{}], execution_time: {}, row_count: {}, error: {}, messages: {}, "
      "statistics: {}, execution_plan: {}, aggregations: {}, sql_type: {}, data: {}, "
      "columns: {} }}",
      items, optional_text(result.execution_time, number), optional_text(result.row_count, number),
      optional_text(result.error, quoted),
      optional_text(result.messages,
                    [](const auto& m) { return fmt::format("{} messages", m.size()); }),
      optional_text(result.statistics, [](const auto& s) { return json::write(s); }),
      optional_text(result.execution_plan, [](const auto& p) { return json::write(p); }),
      optional_text(result.aggregations, [](const auto& a) { return json::write(a); }),
      optional_text(result.sql_type, quoted),
      optional_text(result.data, [](const auto& d) { return fmt::format("{} rows", d.size()); }),
      optional_text(result.columns,
                    [](const auto& c) { return fmt::format("{} columns", c.size()); }));
}

QueryResult build_query_result(std::vector<std::string> columns, std::vector<Row> rows,
                               std::uint64_t execution_time) {
  QueryResultItem item;
  if (!columns.empty() || !rows.empty()) {
    Series series;
    series.name = "query_result";
    series.columns = columns;
    series.values = rows;
    item.series.emplace().push_back(std::move(series));
  }
  QueryResult result;
  result.results.push_back(std::move(item));
  result.execution_time = execution_time;
  result.row_count = rows.size();
  result.data = std::move(rows);
  result.columns = std::move(columns);
  return result;
}

std::uint64_t count_series_rows(const std::vector<QueryResultItem>& items) {
  std::uint64_t rows = 0;
  for (const auto& item : items)
    if (item.series)
      for (const auto& series : *item.series) rows += series.values.size();
  return rows;
}

SeriesGrid flatten_series(const std::vector<QueryResultItem>& items) {
  SeriesGridLayout layout;
  std::vector<const Series*> all;
  std::size_t total = 0;
  for (const auto& item : items) {
    if (!item.series) continue;
    for (const auto& series : *item.series) {
      std::size_t width = series.columns.size();
      for (const auto& row : series.values) width = std::max(width, row.size());
      layout.add(series.name, series.tags, series.columns, width);
      all.push_back(&series);
      total += series.values.size();
    }
  }
  layout.finish();

  SeriesGrid grid;
  grid.columns = layout.columns();
  grid.rows.reserve(total);
  for (std::size_t s = 0; s < all.size(); ++s)
    for (const auto& row : all[s]->values) grid.rows.push_back(layout.place(s, row));
  return grid;
}

QueryResult build_statements_result(std::vector<QueryResultItem> statements,
                                    std::uint64_t execution_time) {
  QueryResult result;
  result.execution_time = execution_time;
  std::size_t series_count = 0;
  const Series* only = nullptr;
  for (const auto& item : statements) {
    if (item.error && !result.error) result.error = item.error;
    if (!item.series) continue;
    series_count += item.series->size();
    if (!item.series->empty()) only = &item.series->front();
  }
  result.row_count = count_series_rows(statements);
  if (series_count == 1) {
    result.columns = only->columns;
    result.data = only->values;
  } else if (series_count > 1) {
    SeriesGrid grid = flatten_series(statements);
    result.columns = std::move(grid.columns);
    result.data = std::move(grid.rows);
  } else {
    result.columns.emplace();
    result.data.emplace();
  }
  if (statements.empty()) statements.emplace_back();
  result.results = std::move(statements);
  return result;
}

}  // namespace quorvanta::models

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kSeriesFields =
    std::make_tuple(field("name", &Series::name), field("columns", &Series::columns),
                    field("values", &Series::values), field("tags", &Series::tags));

constexpr auto kItemFields = std::make_tuple(field("series", &QueryResultItem::series),
                                             field("error", &QueryResultItem::error));

constexpr auto kMessageFields = std::make_tuple(
    field("type", &ExecutionMessage::message_type),
    field("timestamp", &ExecutionMessage::timestamp), field("message", &ExecutionMessage::message),
    field("details", &ExecutionMessage::details).omit_if_absent(),
    field("sqlStatement", &ExecutionMessage::sql_statement).omit_if_absent());

constexpr auto kStatisticsFields =
    std::make_tuple(field("affectedRows", &ExecutionStatistics::affected_rows).omit_if_absent(),
                    field("insertedRows", &ExecutionStatistics::inserted_rows).omit_if_absent(),
                    field("updatedRows", &ExecutionStatistics::updated_rows).omit_if_absent(),
                    field("deletedRows", &ExecutionStatistics::deleted_rows).omit_if_absent(),
                    field("warnings", &ExecutionStatistics::warnings).omit_if_absent(),
                    field("errors", &ExecutionStatistics::errors).omit_if_absent());

constexpr auto kStepFields = std::make_tuple(
    field("operation", &ExecutionPlanStep::operation), field("cost", &ExecutionPlanStep::cost),
    field("rows", &ExecutionPlanStep::rows),
    field("details", &ExecutionPlanStep::details).omit_if_absent(),
    field("children", &ExecutionPlanStep::children).omit_if_absent());

constexpr auto kPlanFields =
    std::make_tuple(field("steps", &ExecutionPlan::steps),
                    field("totalCost", &ExecutionPlan::total_cost).omit_if_absent(),
                    field("estimatedRows", &ExecutionPlan::estimated_rows).omit_if_absent());

constexpr auto kAggregationFields =
    std::make_tuple(field("count", &AggregationInfo::count).omit_if_absent(),
                    field("sum", &AggregationInfo::sum).omit_if_absent(),
                    field("avg", &AggregationInfo::avg).omit_if_absent(),
                    field("max", &AggregationInfo::max).omit_if_absent(),
                    field("min", &AggregationInfo::min).omit_if_absent());

constexpr auto kResultFields = std::make_tuple(
    field("results", &QueryResult::results), field("executionTime", &QueryResult::execution_time),
    field("rowCount", &QueryResult::row_count), field("error", &QueryResult::error),
    field("messages", &QueryResult::messages).omit_if_absent(),
    field("statistics", &QueryResult::statistics).omit_if_absent(),
    field("executionPlan", &QueryResult::execution_plan).omit_if_absent(),
    field("aggregations", &QueryResult::aggregations).omit_if_absent(),
    field("sqlType", &QueryResult::sql_type).omit_if_absent(),
    field("data", &QueryResult::data).omit_if_absent(),
    field("columns", &QueryResult::columns).omit_if_absent());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::Series, "Series", kSeriesFields)
QV_JSON_RECORD_IMPL(quorvanta::models::QueryResultItem, "QueryResultItem", kItemFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionMessage, "ExecutionMessage", kMessageFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionStatistics, "ExecutionStatistics",
                    kStatisticsFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionPlanStep, "ExecutionPlanStep", kStepFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionPlan, "ExecutionPlan", kPlanFields)
QV_JSON_RECORD_IMPL(quorvanta::models::AggregationInfo, "AggregationInfo", kAggregationFields)
QV_JSON_RECORD_IMPL(quorvanta::models::QueryResult, "QueryResult", kResultFields)
