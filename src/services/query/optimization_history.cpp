/*
 * Keeps the looked-at optimisations in a deque with new ones at the front, and turns such lists
 * into JSON text and back. Entries come in through add() or replace(), which both run mask()
 * before storing, so page() hands out masked statements. The text functions mask nothing
 * themselves: a list from read_history_text() is masked once it goes through replace(). No method
 * here takes a lock, so the iterators and pointers used inside them rely on the caller holding the
 * store's lock throughout.
 */
#include "services/query/optimization_history.hpp"

#include <algorithm>

#include "utils/statement_secrets.hpp"

namespace quorvanta::services {
namespace {

// The statements of an entry as the history keeps them: passwords of user statements masked.
void mask(OptimizationHistoryEntry& entry) {
  // Going over pointers lets both strings be rewritten in place. A statement the check rules out
  // is left untouched.
  for (std::string* text : {&entry.original_query, &entry.optimized_query})
    if (utils::may_hold_password(*text)) *text = utils::mask_passwords(*text);
}

}  // namespace

void OptimizationHistory::add(OptimizationHistoryEntry entry) {
  mask(entry);
  entries_.push_front(std::move(entry));
  // With 1000 entries held, the push makes 1001 and the resize cuts the one at the back. After
  // replace() installed 1500, the next add() cuts 1501 down to 1000.
  if (entries_.size() > kCapacity) entries_.resize(kCapacity);
}

void OptimizationHistory::replace(std::vector<OptimizationHistoryEntry> entries) {
  for (auto& e : entries) mask(e);
  entries_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

std::vector<OptimizationHistoryEntry> OptimizationHistory::page(
    const std::optional<std::string>& connection_id, std::size_t offset, std::size_t limit) const {
  // Pointers are sorted instead of entries, so the JSON values are copied for the returned page
  // only.
  std::vector<const OptimizationHistoryEntry*> picked;
  for (const auto& e : entries_)
    if (!connection_id || e.connection_id == *connection_id) picked.push_back(&e);
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto* a, const auto* b) { return a->timestamp > b->timestamp; });
  std::vector<OptimizationHistoryEntry> out;
  // With 5 picked, offset 3 and limit 10 give the last two; an offset of 5 or more gives an empty
  // list.
  for (std::size_t i = offset; i < picked.size() && out.size() < limit; ++i)
    out.push_back(*picked[i]);
  return out;
}

namespace {

// A template, so that a mutable list yields an iterator through which the entry can be erased or
// changed.
template <typename List>
auto find_id(List& entries, std::string_view id) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const OptimizationHistoryEntry& e) { return e.id == id; });
}

template <typename List>
std::string write_list(const List& entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) json::Traits<OptimizationHistoryEntry>::write(w, e);
  w.end_array();
  return std::move(w).str();
}

}  // namespace

bool OptimizationHistory::remove(std::string_view id) {
  auto it = find_id(entries_, id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool OptimizationHistory::set_feedback(std::string_view id, boost::json::value feedback) {
  auto it = find_id(entries_, id);
  if (it == entries_.end()) return false;
  // Overwrites earlier feedback; a later entry with the same id keeps its own.
  it->user_feedback = std::move(feedback);
  return true;
}

std::string write_history_text(const std::deque<OptimizationHistoryEntry>& entries) {
  return write_list(entries);
}

std::string write_history_text(const std::vector<OptimizationHistoryEntry>& entries) {
  return write_list(entries);
}

std::vector<OptimizationHistoryEntry> read_history_text(std::string_view text) {
  return json::read<std::vector<OptimizationHistoryEntry>>(text);
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::OptimizationHistoryEntry;

// These strings are the keys of the history text, so renaming one changes both what is written and
// what reading looks for.
constexpr auto kEntryFields =
    std::make_tuple(field("id", &OptimizationHistoryEntry::id),
                    field("timestamp", &OptimizationHistoryEntry::timestamp),
                    field("connection_id", &OptimizationHistoryEntry::connection_id),
                    field("database", &OptimizationHistoryEntry::database),
                    field("original_query", &OptimizationHistoryEntry::original_query),
                    field("optimized_query", &OptimizationHistoryEntry::optimized_query),
                    field("optimization_result", &OptimizationHistoryEntry::optimization_result),
                    field("context", &OptimizationHistoryEntry::context),
                    field("performance", &OptimizationHistoryEntry::performance),
                    field("user_feedback", &OptimizationHistoryEntry::user_feedback),
                    field("tags", &OptimizationHistoryEntry::tags),
                    field("metadata", &OptimizationHistoryEntry::metadata));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::OptimizationHistoryEntry, "OptimizationHistoryEntry",
                    kEntryFields)
