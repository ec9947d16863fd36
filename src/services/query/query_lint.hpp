#pragma once
// Editor help that needs no server: the lint findings for a statement text, the tidied text,
// and a short fixed-form analysis.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::services::query {

enum class QueryErrorType : std::uint8_t {
  SyntaxError,
  SemanticError,
  PermissionError,
  ResourceError
};
enum class QueryWarningType : std::uint8_t { Performance, Deprecation, BestPractice };
enum class QuerySuggestionType : std::uint8_t { Optimization, Completion, Alternative };

struct QueryValidationError {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string message;
  QueryErrorType error_type = QueryErrorType::SyntaxError;
  bool operator==(const QueryValidationError&) const = default;
};

struct QueryValidationWarning {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string message;
  QueryWarningType warning_type = QueryWarningType::Performance;
  bool operator==(const QueryValidationWarning&) const = default;
};

struct QueryValidationSuggestion {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string message;
  QuerySuggestionType suggestion_type = QuerySuggestionType::Optimization;
  bool operator==(const QueryValidationSuggestion&) const = default;
};

struct QueryValidationResult {
  bool valid = true;
  std::vector<QueryValidationError> errors;
  std::vector<QueryValidationWarning> warnings;
  std::vector<QueryValidationSuggestion> suggestions;
  bool operator==(const QueryValidationResult&) const = default;
};

// The findings of the text rules; `refusal` is the safety check's message when it refused the
// text, which makes the result invalid with that message as its one error.
QueryValidationResult lint_query(std::string_view text, const std::optional<std::string>& refusal);

// Every line trimmed, blank lines dropped, joined by "\n" without a final line feed.
std::string format_query_text(std::string_view text);

// The fixed-form analysis: length in code points, kind by leading keyword, one piece of advice.
std::string explain_query_text(std::string_view text);

}  // namespace quorvanta::services::query

template <>
struct quorvanta::json::EnumNames<quorvanta::services::query::QueryErrorType> {
  static constexpr std::array<std::string_view, 4> names{"SyntaxError", "SemanticError",
                                                         "PermissionError", "ResourceError"};
};
template <>
struct quorvanta::json::EnumNames<quorvanta::services::query::QueryWarningType> {
  static constexpr std::array<std::string_view, 3> names{"Performance", "Deprecation",
                                                         "BestPractice"};
};
template <>
struct quorvanta::json::EnumNames<quorvanta::services::query::QuerySuggestionType> {
  static constexpr std::array<std::string_view, 3> names{"Optimization", "Completion",
                                                         "Alternative"};
};

QV_JSON_RECORD(quorvanta::services::query::QueryValidationError);
QV_JSON_RECORD(quorvanta::services::query::QueryValidationWarning);
QV_JSON_RECORD(quorvanta::services::query::QueryValidationSuggestion);
QV_JSON_RECORD(quorvanta::services::query::QueryValidationResult);
