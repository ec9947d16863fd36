/*
 * Builds the answer to a rule's execution and separately updates the rule's run record. The two
 * share only execution_count, so the answer has to be built first: with a count of 4 it reports 4,
 * and recording then makes it 5.
 */
#include "services/extensions/automation_rules.hpp"

#include <cstdint>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorvanta::services {

boost::json::value execution_answer(const models::AutomationRule& rule) {
  boost::json::array results;
  for (const auto& action : rule.actions) {
    const std::string& type = action.action_type;
    // The comparison is exact, so "Webhook" counts as unknown.
    const bool known = type == "webhook" || type == "query" || type == "notification";
    boost::json::object result;
    result["status"] = known ? kActionNotExecuted : kActionUnknown;
    result["type"] = type;
    results.push_back(std::move(result));
  }
  boost::json::object answer;
  // Set even for a rule without actions, whose results are an empty array.
  answer["executed"] = true;
  answer["execution_count"] = rule.execution_count;
  answer["results"] = std::move(results);
  return answer;
}

void record_execution(models::AutomationRule& rule, time::Timestamp at) {
  rule.last_executed = at;
  // A count given at its maximum stays there rather than starting again at zero.
  if (rule.execution_count != std::numeric_limits<std::uint64_t>::max()) ++rule.execution_count;
}

}  // namespace quorvanta::services
