#pragma once
// The query history: one entry per statement run, oldest first, at most 10,000; kept in
// query_history.jsonl (services/query/history_journal). A statement is kept with the passwords of
// user statements masked (utils/statement_secrets).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/iterator/indirect_iterator.hpp>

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
  // Who ran it, when not the person: "dashboard" for a dashboard's widgets and variables.
  // Absent for the person's own runs (and in entries written before the field was kept).
  std::optional<std::string> origin;

  bool operator==(const QueryHistoryEntry&) const = default;
};

// A new entry with a fresh id, stamped now.
QueryHistoryEntry new_history_entry(std::string query, std::string database,
                                    std::string connection_id, std::uint64_t duration,
                                    std::uint64_t row_count, bool success,
                                    std::optional<std::string> error);

// The status of a run that was stopped before it ended.
inline constexpr std::string_view kStoppedStatus = "stopped";

// The origins a run may name: the person's (kept as no origin), or a dashboard's.
inline constexpr std::string_view kUserOrigin = "user";
inline constexpr std::string_view kDashboardOrigin = "dashboard";
// The origin an entry keeps for a run that names `origin` (nothing for the person's), or
// nothing when no run has that origin: known_origin says which.
bool known_origin(std::string_view origin);
std::optional<std::string> kept_origin(const std::optional<std::string>& origin);

// What a listing shows of the history.
struct HistoryQuery {
  std::optional<std::string> connection_id;  // that connection's entries only
  std::size_t offset = 0;
  std::size_t limit = 50;
  bool newest_first = false;
  // "user": the person's runs; "program": the others; absent: every entry.
  std::optional<std::string> runs_by;
  // Entries whose statement holds every word of it, in any letter case.
  std::optional<std::string> search;
  // One entry per statement text: the first met in the listing's order.
  bool distinct = false;
};

// An entry as the history holds it: never changed once appended, so that a reader can take
// the entries under the store's lock as pointers and copy or render them after releasing it.
using HeldEntry = std::shared_ptr<const QueryHistoryEntry>;

// A listing as JSON: the array json::write gives for the entries themselves.
std::string write_entries(const std::vector<HeldEntry>& entries);

// The list and its rules; callers hold the store's lock.
class QueryHistory {
 public:
  static constexpr std::size_t kCapacity = 10000;
  using Held = std::deque<HeldEntry>;

  // The entries, oldest first, seen as entries.
  class Entries {
   public:
    using const_iterator = boost::indirect_iterator<Held::const_iterator>;
    explicit Entries(const Held& held) : held_(&held) {}
    const_iterator begin() const { return const_iterator(held_->begin()); }
    const_iterator end() const { return const_iterator(held_->end()); }
    std::size_t size() const { return held_->size(); }
    bool empty() const { return held_->empty(); }
    const QueryHistoryEntry& front() const { return *held_->front(); }
    const QueryHistoryEntry& back() const { return *held_->back(); }
    const QueryHistoryEntry& operator[](std::size_t i) const { return *(*held_)[i]; }

   private:
    const Held* held_;
  };

  // Drops the oldest entry first when the list is full. The statement is kept with its
  // passwords masked.
  void append(QueryHistoryEntry entry);
  // Entries of one connection (all when none is given), oldest first, after skipping `offset`
  // of them and keeping at most `limit`.
  std::vector<QueryHistoryEntry> page(const std::optional<std::string>& connection_id,
                                      std::size_t offset, std::size_t limit) const;
  // The entries the query selects, in its order, after skipping `offset` of them and keeping
  // at most `limit`.
  std::vector<QueryHistoryEntry> list(const HistoryQuery& query) const;
  // The same entries, taken as they are held: cheap under the lock, copied or rendered after.
  std::vector<HeldEntry> select(const HistoryQuery& query) const;
  // Removes the first entry with that id; false when there is none.
  bool remove(std::string_view id);
  // Removes the entries of one connection, or all; answers how many went.
  std::size_t clear(const std::optional<std::string>& connection_id);

  Entries entries() const { return Entries(entries_); }
  const Held& held() const { return entries_; }
  // Entries appended since the list was made, and removals or clearings since then: what the
  // file's writer compares with what it wrote.
  std::uint64_t appended() const { return appended_; }
  std::uint64_t reshaped() const { return reshaped_; }

 private:
  Held entries_;
  std::uint64_t appended_ = 0;
  std::uint64_t reshaped_ = 0;
};

// The shared service; a lock on a poisoned store throws utils::LockPoisoned.
using QueryHistoryStore = utils::Guarded<QueryHistory>;

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::QueryHistoryEntry);
