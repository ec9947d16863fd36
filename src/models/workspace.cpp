/*
 * Builds editor tabs, either from ready values or from one JSON element of a batch save, and lists
 * the keys of a tab's own JSON form. The element's members are read leniently and go through the
 * same constructor function as the ready values, so both ways stamp the tab with the current time.
 */
#include "models/workspace.hpp"

#include <boost/json/object.hpp>

namespace quorvanta::models {

WorkspaceTab new_workspace_tab(std::string id, std::string title, std::string content,
                               std::string tab_type, std::optional<std::string> database,
                               std::optional<std::string> connection_id,
                               std::optional<std::string> table_name,
                               std::optional<std::string> params) {
  WorkspaceTab tab;
  tab.id = std::move(id);
  tab.title = std::move(title);
  tab.content = std::move(content);
  tab.tab_type = std::move(tab_type);
  // Each stamp is its own reading of the clock, so the two may differ slightly.
  tab.created_at = time::now();
  tab.updated_at = time::now();
  tab.database = std::move(database);
  tab.connection_id = std::move(connection_id);
  tab.table_name = std::move(table_name);
  tab.params = std::move(params);
  return tab;
}

std::optional<WorkspaceTab> workspace_tab_from_element(const boost::json::value& element) {
  // Null when the element is not an object; `text` then finds nothing under any key, and the empty
  // id below refuses the element.
  const boost::json::object* members = element.if_object();
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (!members) return std::nullopt;
    const boost::json::value* v = members->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  std::string id = text("id").value_or("");
  // The id is the one member without a default: missing, not a text and empty are refused alike.
  if (id.empty()) return std::nullopt;
  // These keys differ from those of the record below: "type", "connectionId" and "tableName" here,
  // "tab_type", "connection_id" and "table_name" there.
  return new_workspace_tab(std::move(id), text("title").value_or("未命名"),
                           text("content").value_or(""), text("type").value_or("query"),
                           text("database"), text("connectionId"), text("tableName"),
                           text("params"));
}

}  // namespace quorvanta::models

namespace {

using quorvanta::json::field;
using quorvanta::models::WorkspaceTab;

constexpr auto kTabFields = std::make_tuple(
    field("id", &WorkspaceTab::id), field("title", &WorkspaceTab::title),
    field("content", &WorkspaceTab::content), field("tab_type", &WorkspaceTab::tab_type),
    field("created_at", &WorkspaceTab::created_at), field("updated_at", &WorkspaceTab::updated_at),
    field("database", &WorkspaceTab::database),
    field("connection_id", &WorkspaceTab::connection_id),
    field("table_name", &WorkspaceTab::table_name),
    // Left out when the tab has none.
    field("params", &WorkspaceTab::params).omit_if_absent());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::WorkspaceTab, "WorkspaceTab", kTabFields)
