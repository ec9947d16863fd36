#pragma once
// The optimisations the user has looked at, newest first, in memory only. The optimiser's
// result, the context, the figures, the feedback and the metadata are kept as given; the two
// statements with the passwords of user statements masked (utils/statement_secrets).

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/guarded.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

struct OptimizationHistoryEntry {
  std::string id;
  time::Timestamp timestamp{};
  std::string connection_id;
  std::string database;
  std::string original_query;
  std::string optimized_query;
  boost::json::value optimization_result;
  boost::json::value context;
  boost::json::value performance;
  std::optional<boost::json::value> user_feedback;
  std::vector<std::string> tags;
  boost::json::value metadata;

  bool operator==(const OptimizationHistoryEntry&) const = default;
};

// The list; callers hold the store's lock.
class OptimizationHistory {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // Puts the entry first and drops the oldest beyond the capacity.
  void add(OptimizationHistoryEntry entry);
  // Installs a whole list as given (no limit, no sorting).
  void replace(std::vector<OptimizationHistoryEntry> entries);
  // Entries of one connection (all when none is given), newest timestamp first (equal
  // timestamps in list order), after skipping `offset` and keeping at most `limit`.
  std::vector<OptimizationHistoryEntry> page(const std::optional<std::string>& connection_id,
                                             std::size_t offset, std::size_t limit) const;
  // Removes the first entry with the id; false when there is none.
  bool remove(std::string_view id);
  // Sets the feedback of the first entry with the id; false when there is none.
  bool set_feedback(std::string_view id, boost::json::value feedback);
  void clear() { entries_.clear(); }

  const std::deque<OptimizationHistoryEntry>& entries() const { return entries_; }

 private:
  std::deque<OptimizationHistoryEntry> entries_;
};

using OptimizationHistoryStore = utils::Guarded<OptimizationHistory>;

// The history text: a compact JSON array of entry objects.
std::string write_history_text(const std::deque<OptimizationHistoryEntry>& entries);
std::string write_history_text(const std::vector<OptimizationHistoryEntry>& entries);
// Reads a history text; throws json::JsonError with the reader's message.
std::vector<OptimizationHistoryEntry> read_history_text(std::string_view text);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::OptimizationHistoryEntry);
