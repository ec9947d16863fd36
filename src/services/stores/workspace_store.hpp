#pragma once
// The interface's open tabs and its active tab, kept in workspace.json
// (services/stores/store_file).

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/workspace.hpp"
#include "utils/guarded.hpp"

namespace quorvanta::services {

// Tabs in the order they were first stored; storing a tab again under its id replaces it in
// its place.
class WorkspaceTabs {
 public:
  void put(models::WorkspaceTab tab);
  // False when no tab has the id.
  bool erase(const std::string& id);
  const std::vector<models::WorkspaceTab>& tabs() const { return tabs_; }
  std::size_t size() const { return tabs_.size(); }

  std::optional<std::string> active;  // not necessarily the id of a stored tab

 private:
  std::vector<models::WorkspaceTab> tabs_;
  std::unordered_map<std::string, std::size_t> index_;  // id -> place in tabs_
};

// Every operation takes the store's lock once, never logs while holding it, and cannot fail
// but by a poisoned lock (utils::LockPoisoned).
class WorkspaceStore {
 public:
  void save(models::WorkspaceTab tab);
  // Forgets the tab, and the active tab when it has this id, stored or not.
  void remove(const std::string& id);
  std::vector<models::WorkspaceTab> tabs();
  void set_active(std::optional<std::string> id);
  std::optional<std::string> active();
  // Removes every tab and the active tab; answers how many tabs there were.
  std::size_t clear();
  // Replaces every tab, in batch order, and the active tab; answers how many tabs are stored.
  std::size_t replace(std::vector<models::WorkspaceTab> tabs, std::optional<std::string> active);

  // Runs fn on the locked tabs. An exception leaving fn poisons the store for good.
  template <typename F>
  auto with_lock(F&& fn) {
    auto locked = tabs_.lock();
    return fn(*locked);
  }

 private:
  utils::Guarded<WorkspaceTabs> tabs_;
};

}  // namespace quorvanta::services
