#pragma once
// What an execution of an automation rule answers and records. The core carries out none of
// a rule's actions, and each result says so.

#include <string_view>

#include <boost/json/value.hpp>

#include "models/automation_rule.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

// The status of an action of a kind the core knows ("webhook", "query", "notification"): it is
// not carried out.
inline constexpr std::string_view kActionNotExecuted = "not_executed";
// The status of an action of any other kind.
inline constexpr std::string_view kActionUnknown = "unknown";

// {"executed": true, "execution_count": the rule's count before this run, "results": one
// {"status", "type"} per action in order}.
boost::json::value execution_answer(const models::AutomationRule& rule);

// Marks one more execution of the rule at `at`; a count at its maximum stays there.
void record_execution(models::AutomationRule& rule, time::Timestamp at);

}  // namespace quorvanta::services
