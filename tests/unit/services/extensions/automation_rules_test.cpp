/*
 * Checks that a rule's execution answer reports the stored count with one status per action, and
 * that recording a run then updates count and time.
 */
#include <gtest/gtest.h>

#include <limits>

#include "services/extensions/automation_rules.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;

time::Timestamp at(std::string_view text) {
  return time::parse_rfc3339(text);
}

TEST(AutomationExecution, AnswersTheCountBeforeAndRecords) {
  models::AutomationRule rule;
  rule.execution_count = 41;
  rule.actions = {{"query", {}}, {"email", {}}};
  // The answer is built before the run is recorded, so it shows 41, not 42.
  EXPECT_EQ(json::write_value(execution_answer(rule)),
            R"({"executed":true,"execution_count":41,"results":[{"status":"not_executed",)"
            R"("type":"query"},{"status":"unknown","type":"email"}]})");
  record_execution(rule, at("2024-05-01T08:00:00Z"));
  EXPECT_EQ(rule.execution_count, 42u);
  EXPECT_EQ(rule.last_executed, at("2024-05-01T08:00:00Z"));
  // At the maximum the count must stay put; a plain increment would wrap to 0.
  rule.execution_count = std::numeric_limits<std::uint64_t>::max();
  record_execution(rule, at("2024-05-01T09:00:00Z"));
  EXPECT_EQ(rule.execution_count, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quorvanta::services
