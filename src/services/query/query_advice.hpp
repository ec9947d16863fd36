#pragma once
// Help for the query editor: completion words for what the user has typed so far, and
// rule-based advice on a statement text.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::services {

// Statement keywords and openings offered first, in this order.
extern const std::array<std::string_view, 19> kCompletionKeywords;

// Completion words that begin, compared in upper case, with the whole text typed so far;
// first come first kept, at most 20, duplicates and letter case kept.
class CompletionList {
 public:
  static constexpr std::size_t kMaxEntries = 20;

  explicit CompletionList(std::string_view partial_query);

  void add_keywords();
  void add_names(const std::vector<std::string>& names);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  void offer(std::string_view candidate);

  std::string prefix_;
  std::vector<std::string> entries_;
};

struct QueryOptimizationResult {
  std::vector<std::string> suggestions;
  double estimated_improvement = 25.0;
  std::optional<std::string> optimized_query;
  std::vector<std::string> index_recommendations;
};

// Nothing when no rule has advice for the statement.
std::optional<QueryOptimizationResult> query_optimization_suggestions(std::string_view statement);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::QueryOptimizationResult);
