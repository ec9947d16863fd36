/*
 * Keeps the query history in memory and answers listings of it. Entries are masked, frozen behind
 * shared pointers and appended in order of arrival. One selection routine applies the filters for
 * both forms of listing and can hand out the pointers themselves, so that a caller can render them
 * after releasing the store's lock. Two counters, one for appends and one for removals, let a
 * reader tell what changed since it last looked.
 */
#include "services/query/query_history.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "utils/statement_secrets.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace quorvanta::services {

// The values match the members of QueryHistoryEntry by position: swapping duration and row_count,
// both std::uint64_t, would still compile. The last two are status and origin, which execute_query
// sets afterwards.
QueryHistoryEntry new_history_entry(std::string query, std::string database,
                                    std::string connection_id, std::uint64_t duration,
                                    std::uint64_t row_count, bool success,
                                    std::optional<std::string> error) {
  return QueryHistoryEntry{
      utils::new_uuid_v4(), std::move(query), std::move(database), std::move(connection_id),
      time::now(),          duration,         row_count,           success,
      std::move(error),     std::nullopt,     std::nullopt};
}

bool known_origin(std::string_view origin) {
  return origin == kUserOrigin || origin == kDashboardOrigin;
}

std::optional<std::string> kept_origin(const std::optional<std::string>& origin) {
  if (!origin || *origin == kUserOrigin) return std::nullopt;
  return origin;
}

void QueryHistory::append(QueryHistoryEntry entry) {
  // Masking has to come first, because the entry is const once it is held.
  if (utils::may_hold_password(entry.query)) entry.query = utils::mask_passwords(entry.query);
  // At 10,000 entries the oldest goes and the size stays the same. appended_ still counts on, and
  // the drop does not touch reshaped_.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::make_shared<const QueryHistoryEntry>(std::move(entry)));
  ++appended_;
}

std::vector<QueryHistoryEntry> QueryHistory::page(const std::optional<std::string>& connection_id,
                                                  std::size_t offset, std::size_t limit) const {
  return list(HistoryQuery{.connection_id = connection_id, .offset = offset, .limit = limit});
}

std::vector<QueryHistoryEntry> QueryHistory::list(const HistoryQuery& query) const {
  std::vector<QueryHistoryEntry> out;
  for (const auto& e : select(query)) out.push_back(*e);
  return out;
}

std::string write_entries(const std::vector<HeldEntry>& entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    if (out.size() > 1) out.push_back(',');
    out += json::write(*e);
  }
  out.push_back(']');
  return out;
}

// The filters run first, then distinct, then the offset, so the offset counts only entries the
// listing would show. With distinct and offset 1, the texts A, A, B give B: the first A uses up
// the offset and the second is a repeat.
std::vector<HeldEntry> QueryHistory::select(const HistoryQuery& query) const {
  std::vector<std::string> words;
  if (query.search) {
    const std::string lower = text::to_lower(*query.search);
    std::size_t i = 0;
    while (i < lower.size()) {
      const std::size_t start = lower.find_first_not_of(" \t\r\n", i);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(lower.find_first_of(" \t\r\n", start), lower.size());
      words.push_back(lower.substr(start, end - start));
      i = end;
    }
  }
  const auto by_person = [](const QueryHistoryEntry& e) {
    return !e.origin || *e.origin == kUserOrigin;
  };
  // Views into the held entries' own texts, valid because entries_ does not change during the
  // scan.
  std::unordered_set<std::string_view> seen;
  std::vector<HeldEntry> out;
  std::size_t offset = query.offset;
  const auto take = [&](const HeldEntry& held) {
    const QueryHistoryEntry& e = *held;
    if (query.connection_id && e.connection_id != *query.connection_id) return;
    // Any value other than "user" selects the runs not made by the person.
    if (query.runs_by && (*query.runs_by == kUserOrigin) != by_person(e)) return;
    if (!words.empty()) {
      const std::string lower = text::to_lower(e.query);
      // Words match as substrings: cpu also finds cpu_load.
      for (const auto& w : words)
        if (lower.find(w) == std::string::npos) return;
    }
    if (query.distinct && !seen.insert(e.query).second) return;
    if (offset > 0) {
      --offset;
      return;
    }
    out.push_back(held);
  };
  // The limit is tested before each entry, so a limit of 0 gives an empty listing.
  if (query.newest_first) {
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < query.limit; ++it)
      take(*it);
  } else {
    for (auto it = entries_.begin(); it != entries_.end() && out.size() < query.limit; ++it)
      take(*it);
  }
  return out;
}

bool QueryHistory::remove(std::string_view id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const HeldEntry& e) { return e->id == id; });
  if (it == entries_.end()) return false;
  // Readers that took this entry from select keep it alive through their own pointer.
  entries_.erase(it);
  ++reshaped_;
  return true;
}

std::size_t QueryHistory::clear(const std::optional<std::string>& connection_id) {
  std::size_t before = entries_.size();
  if (!connection_id) {
    entries_.clear();
  } else {
    std::erase_if(entries_, [&](const HeldEntry& e) { return e->connection_id == *connection_id; });
  }
  // A clearing that removes nothing leaves reshaped_ alone.
  if (entries_.size() != before) ++reshaped_;
  return before - entries_.size();
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::QueryHistoryEntry;

constexpr auto kEntryFields = std::make_tuple(
    field("id", &QueryHistoryEntry::id), field("query", &QueryHistoryEntry::query),
    field("database", &QueryHistoryEntry::database),
    field("connection_id", &QueryHistoryEntry::connection_id),
    field("executed_at", &QueryHistoryEntry::executed_at),
    field("duration", &QueryHistoryEntry::duration),
    field("row_count", &QueryHistoryEntry::row_count),
    field("success", &QueryHistoryEntry::success), field("error", &QueryHistoryEntry::error),
    field("status", &QueryHistoryEntry::status).omit_if_absent(),
    field("origin", &QueryHistoryEntry::origin).omit_if_absent());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::QueryHistoryEntry, "QueryHistoryEntry", kEntryFields)
