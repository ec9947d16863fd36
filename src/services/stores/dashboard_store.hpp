#pragma once
// The user's dashboards, kept in dashboards.json (services/stores/store_file).

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/dashboard.hpp"
#include "utils/guarded.hpp"

namespace quorvanta::services {

// A refused dashboard operation; what() is the text the interface is shown. Raised only after
// the store's lock is released, so it never poisons the store.
class DashboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every operation takes the store's lock once and never logs while holding it. A poisoned lock
// raises utils::LockPoisoned; a refused operation (unknown id, no id to be had) raises
// DashboardError and leaves the store as it was.
class DashboardStore {
 public:
  using Dashboards = std::map<std::string, models::Dashboard>;
  // Makes the ids of new dashboards and widgets; called from several threads at once, and may
  // throw when no random bytes are to be had.
  using IdSource = std::function<std::string()>;

  DashboardStore();
  explicit DashboardStore(IdSource ids);

  // Answers the new dashboard's id.
  std::string create(models::CreateDashboardRequest request);
  // Every dashboard, most recently updated first.
  std::vector<models::Dashboard> list();
  models::Dashboard get(const std::string& id);
  void update(models::UpdateDashboardRequest request);
  void remove(const std::string& id);
  // Appends a widget; answers its id.
  std::string add_widget(models::CreateWidgetRequest request);
  void update_widget(models::UpdateWidgetRequest request);
  void remove_widget(const std::string& dashboard_id, const std::string& widget_id);
  // Copies a dashboard under a new name, its widgets under new ids; answers the copy's id.
  std::string duplicate(const std::string& id, std::string new_name);

  // Runs fn on the locked dashboards. An exception leaving fn poisons the store for good.
  template <typename F>
  auto with_lock(F&& fn) {
    auto locked = dashboards_.lock();
    return fn(*locked);
  }

 private:
  // A fresh id, or nothing with the id source's failure in `error`.
  std::optional<std::string> try_id(std::string& error);

  utils::Guarded<Dashboards> dashboards_;
  IdSource ids_;
};

}  // namespace quorvanta::services
