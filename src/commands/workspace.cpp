// The workspace commands over the store of the interface's open tabs, kept in workspace.json
// within a second of a change.

#include <boost/json/array.hpp>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "models/workspace.hpp"
#include "services/stores/workspace_store.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::commands::workspace");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using services::WorkspaceStore;

std::shared_ptr<WorkspaceStore> store_of(CommandContext& c) {
  return c.service<WorkspaceStore>();
}

// Runs one access to the store and returns its result. A poisoned lock is logged with its detail
// and reaches the caller as a fixed message; other exceptions pass through unchanged.
template <typename F>
auto on_store(F&& fn) {
  try {
    return fn();
  } catch (const utils::LockPoisoned& e) {
    QLOG_ERROR("获取工作区存储锁失败: {}", e.what());
    throw CommandError("存储访问失败");
  }
}

// Keeps "no tab" apart from a tab with an empty id in the logs: a missing id prints as None, a
// present one as its quoted text inside Some().
std::string debug_form(const std::optional<std::string>& id) {
  return id ? fmt::format("Some({})", text::debug_quote(*id)) : std::string("None");
}

// Arguments are read before the store is touched, so a missing required one fails without changing
// the workspace.
std::string save_tab_to_workspace(CommandContext& c) {
  auto store = store_of(c);
  auto id = c.arg<std::string>("tabId");
  auto title = c.arg<std::string>("title");
  auto content = c.arg<std::string>("content");
  auto tab_type = c.arg<std::string>("tabType");
  auto database = c.opt<std::string>("database");
  auto connection_id = c.opt<std::string>("connectionId");
  auto table_name = c.opt<std::string>("tableName");
  auto params = c.opt<std::string>("params");
  QLOG_DEBUG("保存标签页到工作区: {}", id);
  // The id is passed without std::move because the log line and the reply still read it
  // afterwards; the other texts are finished with here.
  auto tab = models::new_workspace_tab(
      id, std::move(title), std::move(content), std::move(tab_type), std::move(database),
      std::move(connection_id), std::move(table_name), std::move(params));
  on_store([&] { store->save(std::move(tab)); });
  // Comes after the change to the store: if that throws, no write of the file is asked for. The
  // other changing commands keep the same order.
  keep_later(c, &services::KeptStores::workspace);
  QLOG_INFO("标签页已保存到工作区: {}", id);
  return json::write(id);
}

std::string remove_tab_from_workspace(CommandContext& c) {
  auto store = store_of(c);
  auto id = c.arg<std::string>("tabId");
  QLOG_DEBUG("从工作区删除标签页: {}", id);
  on_store([&] { store->remove(id); });
  keep_later(c, &services::KeptStores::workspace);
  QLOG_INFO("标签页已从工作区删除: {}", id);
  return "null";
}

std::string get_workspace_tabs(CommandContext& c) {
  auto store = store_of(c);
  QLOG_DEBUG("获取工作区标签页列表");
  // The lock error can only be translated inside on_store, so the list is fetched there and turned
  // into JSON outside it.
  auto tabs = on_store([&] { return store->tabs(); });
  QLOG_INFO("返回 {} 个工作区标签页", tabs.size());
  return json::write(tabs);
}

std::string set_active_workspace_tab(CommandContext& c) {
  auto store = store_of(c);
  auto id = c.opt<std::string>("tabId");
  // The text for the logs has to be made now, since the id itself is moved into the store before
  // the last log line. A missing id is passed on too and stands for no active tab.
  std::string shown = debug_form(id);
  QLOG_DEBUG("设置活跃工作区标签页: {}", shown);
  on_store([&] { store->set_active(std::move(id)); });
  keep_later(c, &services::KeptStores::workspace);
  QLOG_INFO("活跃工作区标签页已设置: {}", shown);
  return "null";
}

std::string get_active_workspace_tab(CommandContext& c) {
  auto store = store_of(c);
  QLOG_DEBUG("获取活跃工作区标签页");
  return json::write(on_store([&] { return store->active(); }));
}

std::string clear_workspace(CommandContext& c) {
  auto store = store_of(c);
  QLOG_DEBUG("清空工作区");
  // The number of removed tabs comes from the store's own clear, so it needs no separate count
  // beforehand that another command could outdate.
  auto removed = on_store([&] { return store->clear(); });
  keep_later(c, &services::KeptStores::workspace);
  QLOG_INFO("工作区已清空，删除了 {} 个标签页", removed);
  return "null";
}

// Replaces the stored tabs and the active id in one call to the store, after the new list has been
// built completely. A failure while reading the elements therefore leaves the old tabs in place.
std::string save_tabs_to_workspace(CommandContext& c) {
  auto store = store_of(c);
  auto elements = c.arg<boost::json::array>("tabs");
  auto active = c.opt<std::string>("activeTabId");
  QLOG_DEBUG("批量保存标签页到工作区，共 {} 个标签页", elements.size());
  std::vector<models::WorkspaceTab> tabs;
  tabs.reserve(elements.size());
  for (const auto& element : elements) {
    // An element that yields no tab is skipped instead of failing the command: of five elements
    // with one such, four reach the store. The count logged at the start can thus be higher than
    // the one at the end.
    if (auto tab = models::workspace_tab_from_element(element)) tabs.push_back(std::move(*tab));
  }
  auto stored = on_store([&] { return store->replace(std::move(tabs), std::move(active)); });
  keep_later(c, &services::KeptStores::workspace);
  QLOG_INFO("批量保存完成，共保存 {} 个标签页", stored);
  return "null";
}

}  // namespace

std::vector<app::CommandRow> workspace_commands() {
  return {
      {"save_tab_to_workspace", save_tab_to_workspace},
      {"remove_tab_from_workspace", remove_tab_from_workspace},
      {"get_workspace_tabs", get_workspace_tabs},
      {"set_active_workspace_tab", set_active_workspace_tab},
      {"get_active_workspace_tab", get_active_workspace_tab},
      {"clear_workspace", clear_workspace},
      {"save_tabs_to_workspace", save_tabs_to_workspace},
  };
}

}  // namespace quorvanta::commands
