/*
 * Keeps dashboards, each with its widgets, in a map keyed by id, and hands out copies rather than
 * references. An edit looks up its target and changes it inside a single with_lock call, so lookup
 * and change cannot be separated by another edit. The callback reports a missing target or a
 * failed id as a Refusal, which the method turns into a DashboardError once with_lock has
 * returned. Each successful edit of a dashboard or its widgets renews updated_at, the key list
 * sorts by.
 */
#include "services/stores/dashboard_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/uuid.hpp"

namespace quorvanta::services {
namespace {

using models::Dashboard;
using models::DashboardWidget;

constexpr const char* kNoDashboard = "仪表板不存在";
constexpr const char* kNoSource = "原仪表板不存在";
constexpr const char* kNoWidget = "组件不存在";

// Why an operation was refused, decided under the lock and raised after it.
struct Refusal {
  const char* text = nullptr;
  std::string cause;  // the id source's failure

  // A default Refusal has no text and so means success; the callbacks return one at their end.
  explicit operator bool() const { return text != nullptr; }
  [[noreturn]] void raise() const {
    // With a cause the message joins both parts, as in "生成ID失败: unknown error"; without one it is
    // the bare text.
    if (cause.empty()) throw DashboardError(text);
    throw DashboardError(fmt::format("{}: {}", text, cause));
  }
};

constexpr const char* kNoId = "生成ID失败";

// The pointer leads into the widgets vector, so it holds only under the lock and until a widget is
// added or erased.
DashboardWidget* find_widget(Dashboard& d, const std::string& id) {
  auto it = std::find_if(d.widgets.begin(), d.widgets.end(),
                         [&](const DashboardWidget& w) { return w.id == id; });
  return it == d.widgets.end() ? nullptr : &*it;
}

}  // namespace

DashboardStore::DashboardStore() : DashboardStore(utils::new_uuid_v4) {}

DashboardStore::DashboardStore(IdSource ids) : ids_(std::move(ids)) {}

// Turns whatever the id source throws into a text and an empty result, so callers inside with_lock
// can return a Refusal instead of letting the exception pass through the lock.
std::optional<std::string> DashboardStore::try_id(std::string& error) {
  try {
    return ids_();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  // An exception may carry an empty message, which raise would treat as no cause at all.
  if (error.empty()) error = "unknown error";
  return std::nullopt;
}

std::string DashboardStore::create(models::CreateDashboardRequest request) {
  std::string error;
  auto id = try_id(error);
  // The id is drawn before the lock is taken, and a failure here leaves the store untouched.
  if (!id) Refusal{kNoId, error}.raise();
  Dashboard d;
  d.id = *id;
  d.name = std::move(request.name);
  d.description = std::move(request.description);
  d.layout = request.layout;
  d.refresh_interval = request.refresh_interval;
  d.time_range = std::move(request.time_range);
  // The clock is read twice, so updated_at can be slightly later than created_at; equality of the
  // two is no reliable sign of an unedited dashboard.
  d.created_at = time::now();
  d.updated_at = time::now();
  with_lock([&](Dashboards& all) { all.insert_or_assign(*id, std::move(d)); });
  return *id;
}

std::vector<Dashboard> DashboardStore::list() {
  // Only the copying happens under the lock; the sort works on the copies afterwards.
  std::vector<Dashboard> out = with_lock([](Dashboards& all) {
    std::vector<Dashboard> copies;
    copies.reserve(all.size());
    for (const auto& [id, d] : all) copies.push_back(d);
    return copies;
  });
  // Most recently updated first; dashboards with equal times keep the order in which the map gave
  // them.
  std::stable_sort(out.begin(), out.end(), [](const Dashboard& a, const Dashboard& b) {
    return a.updated_at > b.updated_at;
  });
  return out;
}

Dashboard DashboardStore::get(const std::string& id) {
  // The dashboard is copied out under the lock, so changing the result does not change the store.
  auto found = with_lock([&](Dashboards& all) -> std::optional<Dashboard> {
    auto it = all.find(id);
    if (it == all.end()) return std::nullopt;
    return it->second;
  });
  if (!found) throw DashboardError(kNoDashboard);
  return std::move(*found);
}

void DashboardStore::update(models::UpdateDashboardRequest request) {
  Refusal refused = with_lock([&](Dashboards& all) {
    auto it = all.find(request.id);
    if (it == all.end()) return Refusal{kNoDashboard};
    // The changes go to a copy that replaces the stored dashboard only once it is complete.
    Dashboard next = it->second;
    // An absent field keeps the stored value. A request can therefore replace a description but
    // cannot make it absent again.
    if (request.name) next.name = std::move(*request.name);
    if (request.description) next.description = std::move(request.description);
    if (request.layout) next.layout = *request.layout;
    if (request.refresh_interval) next.refresh_interval = *request.refresh_interval;
    if (request.time_range) next.time_range = std::move(*request.time_range);
    if (request.variables) next.variables = std::move(*request.variables);
    next.updated_at = time::now();
    it->second = std::move(next);
    return Refusal{};
  });
  if (refused) refused.raise();
}

void DashboardStore::remove(const std::string& id) {
  bool removed = with_lock([&](Dashboards& all) { return all.erase(id) > 0; });
  if (!removed) throw DashboardError(kNoDashboard);
}

std::string DashboardStore::add_widget(models::CreateWidgetRequest request) {
  std::string widget_id;
  Refusal refused = with_lock([&](Dashboards& all) {
    auto it = all.find(request.dashboard_id);
    if (it == all.end()) return Refusal{kNoDashboard};
    std::string error;
    // The id is drawn only once the dashboard is found, and before anything is changed, so either
    // refusal leaves the dashboard as it was.
    auto id = try_id(error);
    if (!id) return Refusal{kNoId, std::move(error)};
    // Copied first, because the next statement moves the id into the widget.
    widget_id = *id;
    DashboardWidget w{std::move(*id),
                      std::move(request.widget_type),
                      std::move(request.title),
                      request.position,
                      std::move(request.config),
                      std::move(request.query),
                      std::move(request.database),
                      request.refresh_interval};
    it->second.widgets.push_back(std::move(w));
    it->second.updated_at = time::now();
    return Refusal{};
  });
  if (refused) refused.raise();
  return widget_id;
}

void DashboardStore::update_widget(models::UpdateWidgetRequest request) {
  Refusal refused = with_lock([&](Dashboards& all) {
    auto it = all.find(request.dashboard_id);
    if (it == all.end()) return Refusal{kNoDashboard};
    DashboardWidget* widget = find_widget(it->second, request.widget_id);
    if (!widget) return Refusal{kNoWidget};
    // As with a dashboard, the edits go to a copy that is moved over the stored widget at the end.
    DashboardWidget next = *widget;
    if (request.title) next.title = std::move(*request.title);
    if (request.position) next.position = *request.position;
    if (request.config) next.config = std::move(*request.config);
    if (request.query) next.query = std::move(*request.query);
    if (request.database) next.database = std::move(*request.database);
    // The optional is assigned whole, but only when it holds a value, so an interval can be
    // changed here and not removed.
    if (request.refresh_interval) next.refresh_interval = request.refresh_interval;
    *widget = std::move(next);
    it->second.updated_at = time::now();
    return Refusal{};
  });
  if (refused) refused.raise();
}

void DashboardStore::remove_widget(const std::string& dashboard_id, const std::string& widget_id) {
  Refusal refused = with_lock([&](Dashboards& all) {
    auto it = all.find(dashboard_id);
    if (it == all.end()) return Refusal{kNoDashboard};
    auto& widgets = it->second.widgets;
    auto w = std::find_if(widgets.begin(), widgets.end(),
                          [&](const DashboardWidget& x) { return x.id == widget_id; });
    if (w == widgets.end()) return Refusal{kNoWidget};
    // Erasing closes the gap, so the remaining widgets keep their order.
    widgets.erase(w);
    it->second.updated_at = time::now();
    return Refusal{};
  });
  if (refused) refused.raise();
}

std::string DashboardStore::duplicate(const std::string& id, std::string new_name) {
  std::string copy_id;
  Refusal refused = with_lock([&](Dashboards& all) {
    auto it = all.find(id);
    if (it == all.end()) return Refusal{kNoSource};
    // The copy stays outside the map until every id has been drawn. A dashboard with three widgets
    // needs four ids; if the last one fails, nothing has been stored.
    Dashboard copy = it->second;
    std::string error;
    auto new_id = try_id(error);
    if (!new_id) return Refusal{kNoId, std::move(error)};
    for (auto& w : copy.widgets) {
      auto widget_id = try_id(error);
      if (!widget_id) return Refusal{kNoId, std::move(error)};
      // Widgets get ids of their own, so the copy shares none with its source by inheritance;
      // their content and order are kept.
      w.id = std::move(*widget_id);
    }
    copy.id = *new_id;
    copy.name = std::move(new_name);
    copy.created_at = time::now();
    copy.updated_at = time::now();
    // Taken before the id is moved into the map as the key.
    copy_id = *new_id;
    all.insert_or_assign(std::move(*new_id), std::move(copy));
    return Refusal{};
  });
  if (refused) refused.raise();
  return copy_id;
}

}  // namespace quorvanta::services
