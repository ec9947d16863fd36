#pragma once
// An editor tab torn out of the main window into a window of its own.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct DetachedTab {
  std::string id;
  std::string title;
  std::string content;
  std::string type;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
  std::optional<std::string> table_name;
  std::optional<bool> modified;
  std::optional<boost::json::value> query_result;
  std::optional<std::vector<boost::json::value>> query_results;
  std::optional<std::vector<std::string>> executed_queries;
  std::optional<double> execution_time;
  std::optional<std::string> window_label;
};

// The start address of the detached window that shows the tab.
std::string detached_tab_address(const DetachedTab& tab);

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_", "~".
std::string percent_encode(std::string_view text);

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::DetachedTab);
