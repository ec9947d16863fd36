/*
 * Gives editor help on a statement by plain text matching, with no parser and no server.
 * lint_query lowers the whole text once and runs substring tests on that copy, so its findings
 * depend on which words occur, not on where, and each one carries position 1, 1. The tidying and
 * analysis functions take the text on their own and share no state with the lint rules. The tuples
 * at the end bind the result structs to their JSON keys.
 */
#include "services/query/query_lint.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace quorvanta::services::query {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per character in
// well-formed text. "é" is C3 A9: C3 counts, A9 masks to 80 and does not, so the result is 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

QueryValidationResult lint_query(std::string_view text, const std::optional<std::string>& refusal) {
  QueryValidationResult r;
  // A refusal does not end the work: the warnings and suggestions below are still collected.
  // Warnings alone leave valid true.
  if (refusal) {
    r.valid = false;
    r.errors.push_back({1, 1, *refusal, QueryErrorType::SyntaxError});
  }
  const std::string lower = text::to_lower(text);
  // Search words must be given in lower case, since they are compared with the lowered copy.
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  auto warn = [&](const char* message, QueryWarningType type) {
    r.warnings.push_back({1, 1, message, type});
  };
  auto suggest = [&](const char* message, QuerySuggestionType type) {
    r.suggestions.push_back({1, 1, message, type});
  };
  const bool time_bound = has("time >") || has("time <");

  if (has("select *"))
    warn("建议避免使用 SELECT *，明确指定需要的字段可以提高查询性能",
         QueryWarningType::Performance);
  // Both conditions must hold to silence this, so a WHERE that filters on host alone still draws
  // the warning.
  if (!has("where") || !time_bound)
    warn("建议添加时间范围限制以提高查询性能和减少资源消耗", QueryWarningType::Performance);
  if (!has("limit"))
    suggest("考虑添加 LIMIT 子句来限制返回的结果数量", QuerySuggestionType::Optimization);
  if (has("\""))
    suggest("字段名包含特殊字符时使用双引号是正确的做法", QuerySuggestionType::Alternative);
  // The open bracket is part of each search word, so a column merely called count does not pass
  // for an aggregate call.
  if (has("group by") && !has("mean(") && !has("sum(") && !has("count(") && !has("max(") &&
      !has("min("))
    warn("使用 GROUP BY 时通常需要配合聚合函数使用", QueryWarningType::BestPractice);
  if (time_bound && !has("now()") && !has("'"))
    suggest("时间值建议使用 now() 相对时间或 '2023-01-01T00:00:00Z' 格式的绝对时间",
            QuerySuggestionType::Alternative);
  // Gives one warning per word found, in the order of this list rather than of the text.
  for (const char* word : {"drop", "delete", "truncate", "alter"})
    if (has(word))
      r.warnings.push_back(
          {1, 1, fmt::format("检测到潜在的危险操作: {}，请确认操作的安全性", text::to_upper(word)),
           QueryWarningType::BestPractice});
  if (has("where") && !has("time"))
    suggest("建议在 WHERE 子句中包含时间字段，这是 InfluxDB 的主要索引",
            QuerySuggestionType::Optimization);
  if (has("select") && !has("mean(") && !has("sum("))
    suggest("对于时序数据，考虑使用聚合函数如 mean(), sum(), count() 来减少返回的数据量",
            QuerySuggestionType::Optimization);
  if (has("group by time("))
    suggest("GROUP BY time() 的时间间隔应该根据数据密度和查询时间范围来选择",
            QuerySuggestionType::Optimization);
  return r;
}

std::string format_query_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // On the last line end is text.size(), so start becomes size + 1 and the loop stops. An empty
  // text gets one pass with an empty line and gives an empty result.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (!line.empty()) {
      // The separator goes before a kept line, so dropped blank lines leave no gap and nothing
      // trails.
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

std::string explain_query_text(std::string_view text) {
  const std::string head = text::to_upper(text);
  const char* kind = "其他操作";
  if (head.starts_with("SELECT"))
    kind = "数据查询";
  else if (head.starts_with("SHOW"))
    kind = "元数据查询";
  return fmt::format(
      "查询分析:\n- 查询长度: {} 字符\n- 查询类型: {}\n- 建议: 使用适当的时间范围和 LIMIT "
      "子句来优化性能",
      code_points(text), kind);
}

}  // namespace quorvanta::services::query

namespace {

using quorvanta::json::field;
using namespace quorvanta::services::query;

// The strings are the JSON keys and stand apart from the member names, so renaming a member does
// not change its key.
constexpr auto kErrorFields = std::make_tuple(
    field("line", &QueryValidationError::line), field("column", &QueryValidationError::column),
    field("message", &QueryValidationError::message),
    field("error_type", &QueryValidationError::error_type));
constexpr auto kWarningFields = std::make_tuple(
    field("line", &QueryValidationWarning::line), field("column", &QueryValidationWarning::column),
    field("message", &QueryValidationWarning::message),
    field("warning_type", &QueryValidationWarning::warning_type));
constexpr auto kSuggestionFields =
    std::make_tuple(field("line", &QueryValidationSuggestion::line),
                    field("column", &QueryValidationSuggestion::column),
                    field("message", &QueryValidationSuggestion::message),
                    field("suggestion_type", &QueryValidationSuggestion::suggestion_type));
constexpr auto kResultFields = std::make_tuple(
    field("valid", &QueryValidationResult::valid), field("errors", &QueryValidationResult::errors),
    field("warnings", &QueryValidationResult::warnings),
    field("suggestions", &QueryValidationResult::suggestions));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::query::QueryValidationError, "QueryValidationError",
                    kErrorFields)
QV_JSON_RECORD_IMPL(quorvanta::services::query::QueryValidationWarning, "QueryValidationWarning",
                    kWarningFields)
QV_JSON_RECORD_IMPL(quorvanta::services::query::QueryValidationSuggestion,
                    "QueryValidationSuggestion", kSuggestionFields)
QV_JSON_RECORD_IMPL(quorvanta::services::query::QueryValidationResult, "QueryValidationResult",
                    kResultFields)
