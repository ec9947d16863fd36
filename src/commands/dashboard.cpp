// The dashboard commands over the dashboard store (kept in dashboards.json, written before a
// change is answered; a change whose write fails is taken back), and the chart-type and
// colour-scheme catalogues.

#include "models/dashboard.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "models/dashboard_catalog.hpp"
#include "services/stores/dashboard_store.hpp"
#include "utils/logger.hpp"

// Answers dashboard requests by running one operation on the shared DashboardStore per command.
// Reads go through on_store alone, while changes wrap on_store in keep_now with the dashboards
// member of KeptStores. Commands that add something answer with the new id, and the other changes
// answer null. The two catalogue handlers touch no store.
QLOG_TARGET("Quorvanta::commands::dashboard");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using services::DashboardStore;

// The returned pointer shares ownership, so the store outlives the lambdas below that capture it
// by reference.
std::shared_ptr<DashboardStore> store_of(CommandContext& c) {
  return c.service<DashboardStore>();
}

// Runs one store operation and turns its refusals into the command's answer.
template <typename F>
auto on_store(F&& fn) {
  // Returning a void call is legal C++, so the same helper serves updates that give nothing back
  // and reads that do. The plain auto return type drops references, so a reference from fn would
  // be copied out.
  try {
    return fn();
  } catch (const utils::LockPoisoned& e) {
    // The detail of a poisoned lock goes to the log and the caller gets a general text. A
    // DashboardError is the other way round: its own text is answered and nothing is logged here.
    QLOG_ERROR("获取仪表板存储锁失败: {}", e.what());
    throw CommandError("存储访问失败");
  } catch (const services::DashboardError& e) {
    throw CommandError(e.what());
  }
}

std::string create_dashboard(CommandContext& c) {
  auto store = store_of(c);
  auto request = c.arg<models::CreateDashboardRequest>("request");
  QLOG_DEBUG("创建仪表板: {}", request.name);
  // on_store sits inside the callable, so a refused change leaves keep_now already as a
  // CommandError. The success line below is reached only when both the change and its keeping have
  // returned.
  auto id = keep_now(c, &services::KeptStores::dashboards,
                     [&] { return on_store([&] { return store->create(std::move(request)); }); });
  QLOG_INFO("仪表板已创建: {}", id);
  return json::write(id);
}

std::string get_dashboards(CommandContext& c) {
  auto store = store_of(c);
  QLOG_DEBUG("获取仪表板列表");
  // Listing changes nothing, so there is nothing for keep_now to write.
  return json::write(on_store([&] { return store->list(); }));
}

std::string get_dashboard(CommandContext& c) {
  auto store = store_of(c);
  auto id = c.arg<std::string>("dashboardId");
  QLOG_DEBUG("获取仪表板详情: {}", id);
  return json::write(on_store([&] { return store->get(id); }));
}

std::string update_dashboard(CommandContext& c) {
  auto store = store_of(c);
  auto request = c.arg<models::UpdateDashboardRequest>("request");
  // Copied out first, because the request is moved into the store below and the closing log line
  // still needs the id.
  std::string id = request.id;
  QLOG_DEBUG("更新仪表板: {}", id);
  // The inner lambda returns no value here, so keep_now has to accept a void callable as well as
  // one that yields an id.
  keep_now(c, &services::KeptStores::dashboards,
           [&] { return on_store([&] { store->update(std::move(request)); }); });
  QLOG_INFO("仪表板已更新: {}", id);
  return "null";
}

std::string delete_dashboard(CommandContext& c) {
  auto store = store_of(c);
  auto id = c.arg<std::string>("dashboardId");
  QLOG_DEBUG("删除仪表板: {}", id);
  // The id is captured by reference and not moved, so it is still whole for the log line. Whether
  // an unknown id is an error is for the store to decide.
  keep_now(c, &services::KeptStores::dashboards,
           [&] { return on_store([&] { store->remove(id); }); });
  QLOG_INFO("仪表板已删除: {}", id);
  return "null";
}

std::string add_widget_to_dashboard(CommandContext& c) {
  auto store = store_of(c);
  auto request = c.arg<models::CreateWidgetRequest>("request");
  std::string dashboard_id = request.dashboard_id;
  QLOG_DEBUG("添加组件到仪表板: {}", dashboard_id);
  auto widget_id = keep_now(c, &services::KeptStores::dashboards, [&] {
    return on_store([&] { return store->add_widget(std::move(request)); });
  });
  QLOG_INFO("组件已添加到仪表板: {} -> {}", dashboard_id, widget_id);
  return json::write(widget_id);
}

std::string update_dashboard_widget(CommandContext& c) {
  auto store = store_of(c);
  auto request = c.arg<models::UpdateWidgetRequest>("request");
  // Both ids are taken before the request is moved away, as in update_dashboard.
  std::string dashboard_id = request.dashboard_id;
  std::string widget_id = request.widget_id;
  QLOG_DEBUG("更新仪表板组件: {} -> {}", dashboard_id, widget_id);
  keep_now(c, &services::KeptStores::dashboards,
           [&] { return on_store([&] { store->update_widget(std::move(request)); }); });
  QLOG_INFO("仪表板组件已更新: {} -> {}", dashboard_id, widget_id);
  return "null";
}

std::string remove_widget_from_dashboard(CommandContext& c) {
  auto store = store_of(c);
  auto dashboard_id = c.arg<std::string>("dashboardId");
  auto widget_id = c.arg<std::string>("widgetId");
  QLOG_DEBUG("从仪表板删除组件: {} -> {}", dashboard_id, widget_id);
  keep_now(c, &services::KeptStores::dashboards,
           [&] { return on_store([&] { store->remove_widget(dashboard_id, widget_id); }); });
  QLOG_INFO("组件已从仪表板删除: {} -> {}", dashboard_id, widget_id);
  return "null";
}

std::string duplicate_dashboard(CommandContext& c) {
  auto store = store_of(c);
  auto id = c.arg<std::string>("dashboardId");
  auto new_name = c.arg<std::string>("newName");
  QLOG_DEBUG("复制仪表板: {} -> {}", id, new_name);
  auto copy_id = keep_now(c, &services::KeptStores::dashboards, [&] {
    // Only new_name is given up to the store; id stays intact because the log line below prints it
    // beside the new one.
    return on_store([&] { return store->duplicate(id, std::move(new_name)); });
  });
  QLOG_INFO("仪表板已复制: {} -> {}", id, copy_id);
  return json::write(copy_id);
}

// Fetches no store, so it can still be answered while the store's lock is poisoned.
std::string get_chart_types(CommandContext&) {
  return json::write_value(models::chart_types());
}

std::string get_color_schemes(CommandContext&) {
  return json::write_value(models::color_schemes());
}

}  // namespace

// Only the two catalogue rows ask for Runs::Lane; the rows that use the store keep the default.
std::vector<app::CommandRow> dashboard_commands() {
  return {
      {"create_dashboard", create_dashboard},
      {"get_dashboards", get_dashboards},
      {"get_dashboard", get_dashboard},
      {"update_dashboard", update_dashboard},
      {"delete_dashboard", delete_dashboard},
      {"add_widget_to_dashboard", add_widget_to_dashboard},
      {"update_dashboard_widget", update_dashboard_widget},
      {"remove_widget_from_dashboard", remove_widget_from_dashboard},
      {"duplicate_dashboard", duplicate_dashboard},
      {"get_chart_types", get_chart_types, app::Runs::Lane},
      {"get_color_schemes", get_color_schemes, app::Runs::Lane},
  };
}

}  // namespace quorvanta::commands
