#include "models/query_result.hpp"

namespace quorvanta::models {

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

}  // namespace quorvanta::models

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kSeriesFields = std::make_tuple(
    field("name", &Series::name), field("columns", &Series::columns),
    field("values", &Series::values), field("tags", &Series::tags));

constexpr auto kItemFields = std::make_tuple(field("series", &QueryResultItem::series),
                                             field("error", &QueryResultItem::error));

constexpr auto kMessageFields = std::make_tuple(
    field("type", &ExecutionMessage::message_type), field("timestamp", &ExecutionMessage::timestamp),
    field("message", &ExecutionMessage::message),
    field("details", &ExecutionMessage::details).omit_if_absent(),
    field("sqlStatement", &ExecutionMessage::sql_statement).omit_if_absent());

constexpr auto kStatisticsFields = std::make_tuple(
    field("affectedRows", &ExecutionStatistics::affected_rows).omit_if_absent(),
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

constexpr auto kPlanFields = std::make_tuple(
    field("steps", &ExecutionPlan::steps),
    field("totalCost", &ExecutionPlan::total_cost).omit_if_absent(),
    field("estimatedRows", &ExecutionPlan::estimated_rows).omit_if_absent());

constexpr auto kAggregationFields = std::make_tuple(
    field("count", &AggregationInfo::count).omit_if_absent(),
    field("sum", &AggregationInfo::sum).omit_if_absent(),
    field("avg", &AggregationInfo::avg).omit_if_absent(),
    field("max", &AggregationInfo::max).omit_if_absent(),
    field("min", &AggregationInfo::min).omit_if_absent());

constexpr auto kResultFields = std::make_tuple(
    field("results", &QueryResult::results),
    field("executionTime", &QueryResult::execution_time),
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
