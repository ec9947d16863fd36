/*
 * Keeps saved queries in a map by id and answers filtered, sorted copies of them. save() and
 * insert() both put whole records in, the first under a fresh id and the second under the record's
 * own, while update() edits one in place. Nothing here locks or writes a file; the map is guarded
 * from outside.
 */
#include "services/stores/saved_queries.hpp"

#include <algorithm>

#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace quorvanta::services {

std::string SavedQueries::save(std::string name, std::optional<std::string> description,
                               std::string query, std::optional<std::string> database,
                               std::vector<std::string> tags) {
  // One reading of the clock serves both stamps, so a query never edited has created_at equal to
  // updated_at.
  auto stamp = time::now();
  SavedQuery saved{utils::new_uuid_v4(),
                   std::move(name),
                   std::move(description),
                   std::move(query),
                   std::move(database),
                   std::move(tags),
                   stamp,
                   stamp,
                   false};
  // Copied before the record is moved into the map, since it is both the key and the answer.
  std::string id = saved.id;
  queries_.insert_or_assign(id, std::move(saved));
  return id;
}

namespace {

// One common tag is enough, and the comparison is exact, case included. An empty tag list matches
// no query.
bool shares_tag(const SavedQuery& q, const std::vector<std::string>& tags) {
  return std::any_of(q.tags.begin(), q.tags.end(), [&](const std::string& t) {
    return std::find(tags.begin(), tags.end(), t) != tags.end();
  });
}

// The needle must already be in lower case, as only the query's own texts are lowered here; list()
// does that once for the whole pass.
bool mentions(const SavedQuery& q, const std::string& needle) {
  auto has = [&](const std::string& s) {
    return text::to_lower(s).find(needle) != std::string::npos;
  };
  return has(q.name) || has(q.query) || (q.description && has(*q.description));
}

}  // namespace

std::vector<SavedQuery> SavedQueries::list(const std::optional<std::vector<std::string>>& tags,
                                           const std::optional<std::string>& search) const {
  std::optional<std::string> needle;
  if (search) needle = text::to_lower(*search);
  std::vector<SavedQuery> out;
  for (const auto& [id, q] : queries_) {
    // Both filters must pass. A missing filter lets everything through, whereas a given but empty
    // tag list leaves the result empty.
    if (tags && !shares_tag(q, *tags)) continue;
    if (needle && !mentions(q, *needle)) continue;
    out.push_back(q);
  }
  // The map is walked in id order and the sort is stable, so queries with the same favourite flag
  // and the same updated_at stay ordered by id.
  std::stable_sort(out.begin(), out.end(), [](const SavedQuery& a, const SavedQuery& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return a.updated_at > b.updated_at;
  });
  return out;
}

bool SavedQueries::update(const std::string& id, const SavedQueryChanges& changes) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return false;
  SavedQuery& q = it->second;
  // An absent member means unchanged, so an edit can replace a description or database but not
  // make it absent again.
  if (changes.name) q.name = *changes.name;
  if (changes.description) q.description = *changes.description;
  if (changes.query) q.query = *changes.query;
  if (changes.database) q.database = *changes.database;
  if (changes.tags) q.tags = *changes.tags;
  if (changes.favorite) q.favorite = *changes.favorite;
  // Stamped even when the changes are all absent, which moves the query up among its equals in
  // list().
  q.updated_at = time::now();
  return true;
}

bool SavedQueries::remove(const std::string& id) {
  return queries_.erase(id) > 0;
}

void SavedQueries::insert(SavedQuery query) {
  // The key is copied first, so it does not depend on a record that is being moved. A query
  // already stored under the id is replaced.
  std::string id = query.id;
  queries_.insert_or_assign(std::move(id), std::move(query));
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::SavedQuery;

constexpr auto kSavedQueryFields = std::make_tuple(
    field("id", &SavedQuery::id), field("name", &SavedQuery::name),
    field("description", &SavedQuery::description), field("query", &SavedQuery::query),
    field("database", &SavedQuery::database), field("tags", &SavedQuery::tags),
    field("created_at", &SavedQuery::created_at), field("updated_at", &SavedQuery::updated_at),
    field("favorite", &SavedQuery::favorite));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::SavedQuery, "SavedQuery", kSavedQueryFields)
