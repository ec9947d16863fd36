/*
 * Builds history entries, holds them in a deque in the order they were appended, and gives the
 * entry its JSON form. new_history_entry makes the value that append takes; page, remove and clear
 * then walk the deque from its oldest end.
 */
#include "services/query_history.hpp"

#include <algorithm>

#include "utils/uuid.hpp"

namespace quorvanta::services {

QueryHistoryEntry new_history_entry(std::string query, std::string database,
                                    std::string connection_id, std::uint64_t duration,
                                    std::uint64_t row_count, bool success,
                                    std::optional<std::string> error) {
  // The values go in by position, so their order must follow the member order of
  // QueryHistoryEntry. The status starts absent; a caller that wants one sets it on the returned
  // entry.
  return QueryHistoryEntry{utils::new_uuid_v4(), std::move(query),     std::move(database),
                           std::move(connection_id), time::now(),      duration,
                           row_count,               success,           std::move(error),
                           std::nullopt};
}

void QueryHistory::append(QueryHistoryEntry entry) {
  // Testing before the push keeps the bound exact: with 10,000 entries held, one leaves the front
  // and the new one makes 10,000 again.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<QueryHistoryEntry> QueryHistory::page(const std::optional<std::string>& connection_id,
                                                  std::size_t offset, std::size_t limit) const {
  std::vector<QueryHistoryEntry> out;
  for (const auto& e : entries_) {
    // Tested before the entry is looked at, so a limit of 0 gives an empty page.
    if (out.size() >= limit) break;
    if (connection_id && e.connection_id != *connection_id) continue;
    // Only entries that passed the connection test use up the offset. With entries of connections
    // A, B, A, A, a filter on A, offset 1 and limit 2, the result is the third and fourth.
    if (offset > 0) {
      --offset;
      continue;
    }
    out.push_back(e);
  }
  return out;
}

bool QueryHistory::remove(std::string_view id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const QueryHistoryEntry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::size_t QueryHistory::clear(const std::optional<std::string>& connection_id) {
  std::size_t before = entries_.size();
  if (!connection_id) {
    entries_.clear();
  } else {
    std::erase_if(entries_,
                  [&](const QueryHistoryEntry& e) { return e.connection_id == *connection_id; });
  }
  return before - entries_.size();
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::QueryHistoryEntry;

// An absent status leaves its key out of the JSON object.
constexpr auto kEntryFields = std::make_tuple(
    field("id", &QueryHistoryEntry::id), field("query", &QueryHistoryEntry::query),
    field("database", &QueryHistoryEntry::database),
    field("connection_id", &QueryHistoryEntry::connection_id),
    field("executed_at", &QueryHistoryEntry::executed_at),
    field("duration", &QueryHistoryEntry::duration),
    field("row_count", &QueryHistoryEntry::row_count),
    field("success", &QueryHistoryEntry::success), field("error", &QueryHistoryEntry::error),
    field("status", &QueryHistoryEntry::status).omit_if_absent());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::QueryHistoryEntry, "QueryHistoryEntry", kEntryFields)
