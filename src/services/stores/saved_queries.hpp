#pragma once
// Statements the user keeps under a name, kept in saved_queries.json (services/stores/store_file).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/guarded.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

struct SavedQuery {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string query;
  std::optional<std::string> database;
  std::vector<std::string> tags;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};
  bool favorite = false;

  bool operator==(const SavedQuery&) const = default;
};

// The changes of one edit; absent members keep their stored values.
struct SavedQueryChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> query;
  std::optional<std::string> database;
  std::optional<std::vector<std::string>> tags;
  std::optional<bool> favorite;
};

// The saved queries by id; callers hold the store's lock.
class SavedQueries {
 public:
  // Stores a new saved query with a fresh id, stamped now, not a favourite; answers the id.
  std::string save(std::string name, std::optional<std::string> description, std::string query,
                   std::optional<std::string> database, std::vector<std::string> tags);
  // Saved queries that share a tag with `tags` (when given) and whose name, statement or
  // description contains `search` ignoring case (when given); favourites first, then the most
  // recently updated.
  std::vector<SavedQuery> list(const std::optional<std::vector<std::string>>& tags,
                               const std::optional<std::string>& search) const;
  // Applies the changes and stamps updated_at; false when no saved query has the id.
  bool update(const std::string& id, const SavedQueryChanges& changes);
  bool remove(const std::string& id);

  // Puts a saved query in as it is (tests and imports).
  void insert(SavedQuery query);
  std::size_t size() const { return queries_.size(); }

 private:
  std::map<std::string, SavedQuery> queries_;
};

using SavedQueryStore = utils::Guarded<SavedQueries>;

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::SavedQuery);
