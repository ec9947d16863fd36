/*
 * Offers completions for a partly typed query and simple hints for a statement, both by matching
 * text without parsing it. A CompletionList fixes its prefix when constructed; add_keywords() and
 * add_names() then pass their candidates through offer(), which filters and caps them. Entries
 * stay in the order offered, so whichever source is added first has first claim on the places.
 */
#include "services/query/query_advice.hpp"

#include "utils/text.hpp"

namespace quorvanta::services {

// Keywords are offered in this order. The array size must follow the list when it changes.
const std::array<std::string_view, 19> kCompletionKeywords = {
    "SELECT",
    "FROM",
    "WHERE",
    "GROUP BY",
    "ORDER BY",
    "LIMIT",
    "SHOW DATABASES",
    "SHOW MEASUREMENTS",
    "SHOW TIMESERIES",
    "SHOW DEVICES",
    "SHOW FIELD KEYS",
    "SHOW TAG KEYS",
    "SHOW STORAGE GROUP",
    "CREATE DATABASE",
    "DROP DATABASE",
    "CREATE RETENTION POLICY",
    "SHOW RETENTION POLICIES",
    "SHOW SERIES",
    "SHOW STATS",
};

CompletionList::CompletionList(std::string_view partial_query)
    : prefix_(text::to_upper(partial_query)) {}

void CompletionList::offer(std::string_view candidate) {
  if (entries_.size() >= kMaxEntries) return;
  // Both sides are in upper case, so "sho" finds "SHOW SERIES", while the entry keeps the
  // candidate's own spelling. A candidate shorter than the prefix fails, and an empty prefix
  // matches everything.
  if (text::to_upper(candidate).compare(0, prefix_.size(), prefix_) == 0)
    entries_.emplace_back(candidate);
}

void CompletionList::add_keywords() {
  for (std::string_view keyword : kCompletionKeywords) offer(keyword);
}

void CompletionList::add_names(const std::vector<std::string>& names) {
  for (const auto& name : names) offer(name);
}

std::optional<QueryOptimizationResult> query_optimization_suggestions(std::string_view statement) {
  const std::string text = text::to_lower(statement);
  QueryOptimizationResult result;
  // The rules add up: "SELECT * FROM cpu" gets this hint and the LIMIT one.
  if (text::contains(text, "select *"))
    result.suggestions.emplace_back("避免使用 SELECT *，明确指定需要的字段");
  if (!text::contains(text, "limit") && text::contains(text, "select"))
    result.suggestions.emplace_back("添加 LIMIT 子句限制返回结果数量");
  if (text::contains(text, "where") && text::contains(text, "time")) {
    result.suggestions.emplace_back("确保时间范围查询使用了合适的索引");
    result.index_recommendations.emplace_back("time");
  }
  // "SHOW DATABASES" meets no rule and yields nullopt instead of an empty result.
  if (result.suggestions.empty()) return std::nullopt;
  return result;
}

}  // namespace quorvanta::services

namespace quorvanta::json {
namespace {
using services::QueryOptimizationResult;
constexpr auto kOptimizationFields = std::make_tuple(
    field("suggestions", &QueryOptimizationResult::suggestions),
    field("estimated_improvement", &QueryOptimizationResult::estimated_improvement),
    field("optimized_query", &QueryOptimizationResult::optimized_query),
    field("index_recommendations", &QueryOptimizationResult::index_recommendations));
}  // namespace
}  // namespace quorvanta::json

QV_JSON_RECORD_IMPL(quorvanta::services::QueryOptimizationResult, "QueryOptimizationResult",
                    kOptimizationFields)
