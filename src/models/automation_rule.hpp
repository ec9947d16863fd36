#pragma once
// An automation rule: a trigger and conditions paired with actions. Only the interface runs a
// rule, and a run records the execution without carrying out any action.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::models {

struct AutomationTrigger {
  std::string trigger_type;
  std::map<std::string, boost::json::value> config;
};

struct AutomationCondition {
  std::string condition_type;
  std::string operator_;  // JSON key "operator"
  boost::json::value value;
  std::optional<std::string> field;
};

struct AutomationAction {
  std::string action_type;
  std::map<std::string, boost::json::value> config;
};

struct AutomationRule {
  std::string id;
  std::string name;
  std::string description;
  AutomationTrigger trigger;
  std::vector<AutomationCondition> conditions;
  std::vector<AutomationAction> actions;
  bool enabled = false;
  std::optional<time::Timestamp> last_executed;
  std::uint64_t execution_count = 0;
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::AutomationTrigger);
QV_JSON_RECORD(quorvanta::models::AutomationCondition);
QV_JSON_RECORD(quorvanta::models::AutomationAction);
QV_JSON_RECORD(quorvanta::models::AutomationRule);
