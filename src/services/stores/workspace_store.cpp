/*
 * Keeps the tabs in an ordered vector with a map from id to position, behind one lock. The
 * WorkspaceStore methods pass short lambdas to with_lock, and the readers return copies, so
 * callers hold nothing that points into the guarded data.
 */
#include "services/stores/workspace_store.hpp"

#include <utility>

namespace quorvanta::services {

using models::WorkspaceTab;

void WorkspaceTabs::put(WorkspaceTab tab) {
  // For a new id this records the place the tab is about to take; for a known id the map stays as
  // it is and gives the old place.
  auto [it, added] = index_.try_emplace(tab.id, tabs_.size());
  if (!added) {
    tabs_[it->second] = std::move(tab);
    return;
  }
  try {
    tabs_.push_back(std::move(tab));
  } catch (...) {
    // Otherwise the id would point past the end of tabs_.
    index_.erase(it);
    throw;
  }
}

bool WorkspaceTabs::erase(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  std::size_t place = it->second;
  index_.erase(it);
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(place));
  // The tabs behind the gap moved down by one. Erasing place 1 of 4 rewrites places 1 and 2.
  for (std::size_t i = place; i < tabs_.size(); ++i) index_[tabs_[i].id] = i;
  return true;
}

void WorkspaceStore::save(WorkspaceTab tab) {
  with_lock([&](WorkspaceTabs& t) { t.put(std::move(tab)); });
}

void WorkspaceStore::remove(const std::string& id) {
  with_lock([&](WorkspaceTabs& t) {
    t.erase(id);
    if (t.active == id) t.active.reset();
  });
}

std::vector<WorkspaceTab> WorkspaceStore::tabs() {
  return with_lock([](WorkspaceTabs& t) { return t.tabs(); });
}

void WorkspaceStore::set_active(std::optional<std::string> id) {
  with_lock([&](WorkspaceTabs& t) { t.active = std::move(id); });
}

std::optional<std::string> WorkspaceStore::active() {
  return with_lock([](WorkspaceTabs& t) { return t.active; });
}

std::size_t WorkspaceStore::clear() {
  WorkspaceTabs empty;
  std::size_t removed = with_lock([&](WorkspaceTabs& t) {
    // The old tabs end up in `empty` and are destroyed after the lock is released.
    std::swap(t, empty);
    return empty.size();
  });
  return removed;
}

std::size_t WorkspaceStore::replace(std::vector<WorkspaceTab> tabs,
                                    std::optional<std::string> active) {
  WorkspaceTabs next;
  // An id that occurs twice keeps its first place with its last content, so fewer tabs may be
  // stored than were given.
  for (auto& tab : tabs) next.put(std::move(tab));
  next.active = std::move(active);
  std::size_t stored = next.size();
  // The old tabs leave with `next`, after the lock is released.
  with_lock([&](WorkspaceTabs& t) { std::swap(t, next); });
  return stored;
}

}  // namespace quorvanta::services
