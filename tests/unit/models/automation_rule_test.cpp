/*
 * Reads automation rules from JSON and compares what is written back, then checks the message for
 * each kind of bad input. The helpers with and without derive the variants from one valid rule,
 * kRule, so most cases differ from it in a single member.
 */
#include <gtest/gtest.h>

#include "models/automation_rule.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

using test_support::value_outcome;
using test_support::with;
using test_support::without;

constexpr const char* kRule =
    R"({"id":"r1","name":"Weekly","description":"","trigger":{"trigger_type":"schedule",)"
    R"("config":{"cron":"0 9 * * 1"}},"conditions":[{"condition_type":"threshold",)"
    R"("operator":">","value":{"b":2,"a":1}}],"actions":[{"action_type":"query","config":{}}],)"
    R"("enabled":true,"last_executed":"2024-05-01T10:00:00+02:00","execution_count":0})";

TEST(ExtensionRecords, AutomationRuleForms) {
  auto rule = json::from_value<AutomationRule>(json::parse_value(kRule));
  // The output isn't identical to kRule: keys inside the free-form value are sorted, the absent
  // condition field is written as null, and 10:00 at +02:00 becomes 08:00 UTC.
  EXPECT_EQ(json::write(rule),
            R"({"id":"r1","name":"Weekly","description":"","trigger":{"trigger_type":"schedule",)"
            R"("config":{"cron":"0 9 * * 1"}},"conditions":[{"condition_type":"threshold",)"
            R"("operator":">","value":{"a":1,"b":2},"field":null}],)"
            R"("actions":[{"action_type":"query","config":{}}],"enabled":true,)"
            R"("last_executed":"2024-05-01T08:00:00Z","execution_count":0})");
  EXPECT_FALSE(json::from_value<AutomationRule>(json::parse_value(without(kRule, "last_executed")))
                   .last_executed);

  // A condition's value may be null as long as the key is present; the last case below leaves the
  // key out and fails.
  const std::string condition_with_null =
      R"({"id":"r","name":"n","description":"d","trigger":{"trigger_type":"t","config":{}},)"
      R"("conditions":[{"condition_type":"c","operator":"=","value":null,"field":"f"}],)"
      R"("actions":[],"enabled":false,"execution_count":7})";
  EXPECT_EQ(value_outcome<AutomationRule>(condition_with_null), "");

  // The description shows that a required string doesn't accept null, and the count that a
  // fraction is refused instead of rounded.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {without(kRule, "execution_count"), "missing field `execution_count`"},
      {with(without(kRule, "description"), R"("description":null)"),
       "invalid type: null, expected a string"},
      {with(without(kRule, "execution_count"), R"("execution_count":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {with(without(kRule, "last_executed"), R"("last_executed":"yesterday")"),
       "input contains invalid characters"},
      {R"({"id":"r","name":"n","description":"d","trigger":{"trigger_type":"t","config":{}},)"
       R"("conditions":[{"condition_type":"c","operator":"="}],"actions":[],"enabled":false,)"
       R"("execution_count":0})",
       "missing field `value`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<AutomationRule>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace quorvanta::models
