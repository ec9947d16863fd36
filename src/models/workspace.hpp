#pragma once
// One open editor tab of the interface's workspace.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::models {

struct WorkspaceTab {
  std::string id;
  std::string title;
  std::string content;
  std::string tab_type;
  time::Timestamp created_at{};  // both stamps: when the tab was last stored
  time::Timestamp updated_at{};
  std::optional<std::string> database;
  std::optional<std::string> connection_id;
  std::optional<std::string> table_name;
  // What the interface keeps of the tab besides its text (a query tab's time range), as JSON
  // text the core does not read.
  std::optional<std::string> params;

  bool operator==(const WorkspaceTab&) const = default;
};

// A tab stamped now.
WorkspaceTab new_workspace_tab(std::string id, std::string title, std::string content,
                               std::string tab_type, std::optional<std::string> database,
                               std::optional<std::string> connection_id,
                               std::optional<std::string> table_name,
                               std::optional<std::string> params = std::nullopt);

// A tab of a batch save, stamped now. Any JSON value is accepted: members that are not texts
// take their defaults (title "未命名", type "query", the others empty or none), a value that is
// not an object has no members. Nothing when the id is empty.
std::optional<WorkspaceTab> workspace_tab_from_element(const boost::json::value& element);

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::WorkspaceTab);
