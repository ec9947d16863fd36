#pragma once
// The query history: one entry per statement run, oldest first, at most 10,000; kept in
// query_history.json (services/store_file).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/guarded.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

struct QueryHistoryEntry {
  std::string id;
  std::string query;
  std::string database;
  std::string connection_id;
  time::Timestamp executed_at{};
  std::uint64_t duration = 0;  // milliseconds
  std::uint64_t row_count = 0;
  bool success = false;
  std::optional<std::string> error;
  // How a run that did not succeed ended, when it was not a failure: "stopped" for one its
  // caller stopped. Absent otherwise (and in entries written before the field was kept).
  std::optional<std::string> status;

  bool operator==(const QueryHistoryEntry&) const = default;
};

// A new entry with a fresh id, stamped now.
QueryHistoryEntry new_history_entry(std::string query, std::string database,
                                    std::string connection_id, std::uint64_t duration,
                                    std::uint64_t row_count, bool success,
                                    std::optional<std::string> error);

// The status of a run that was stopped before it ended.
inline constexpr std::string_view kStoppedStatus = "stopped";

// The list and its rules; callers hold the store's lock.
class QueryHistory {
 public:
  static constexpr std::size_t kCapacity = 10000;

  // Drops the oldest entry first when the list is full.
  void append(QueryHistoryEntry entry);
  // Entries of one connection (all when none is given), oldest first, after skipping `offset`
  // of them and keeping at most `limit`.
  std::vector<QueryHistoryEntry> page(const std::optional<std::string>& connection_id,
                                      std::size_t offset, std::size_t limit) const;
  // Removes the first entry with that id; false when there is none.
  bool remove(std::string_view id);
  // Removes the entries of one connection, or all; answers how many went.
  std::size_t clear(const std::optional<std::string>& connection_id);

  const std::deque<QueryHistoryEntry>& entries() const { return entries_; }

 private:
  std::deque<QueryHistoryEntry> entries_;
};

// The shared service; a lock on a poisoned store throws utils::LockPoisoned.
using QueryHistoryStore = utils::Guarded<QueryHistory>;

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::QueryHistoryEntry);
