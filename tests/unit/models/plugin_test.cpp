/*
 * Checks reading, writing and refusal of plugin records. One sample text is read and written back,
 * and variants made with the shared with and without helpers are matched against exact reader
 * messages.
 */
#include <gtest/gtest.h>

#include "models/plugin.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

using test_support::text_outcome;
using test_support::value_outcome;
using test_support::with;
using test_support::without;

// The config keys are deliberately not in alphabetical order, so the written form shows that they
// get sorted.
constexpr const char* kPlugin =
    R"({"id":"p1","name":"Exporter","version":"1.0","description":"d","author":"a",)"
    R"("enabled":true,"config":{"z":{"b":1,"a":[true,null]},"k":"v"},)"
    R"("permissions":[{"permission_type":"file","scope":"/tmp","description":"temp"}],)"
    R"("hooks":[{"event":"query","handler":"on_query","priority":-1}]})";

TEST(ExtensionRecords, PluginReadsBothFormsAndWritesInFieldOrder) {
  auto plugin = json::from_value<Plugin>(json::parse_value(kPlugin));
  EXPECT_EQ(plugin.hooks.at(0).priority, -1);
  EXPECT_EQ(json::write(plugin),
            R"({"id":"p1","name":"Exporter","version":"1.0","description":"d","author":"a",)"
            R"("enabled":true,"config":{"k":"v","z":{"a":[true,null],"b":1}},)"
            R"("permissions":[{"permission_type":"file","scope":"/tmp","description":"temp"}],)"
            R"("hooks":[{"event":"query","handler":"on_query","priority":-1}]})");

  // Nine entries in field order make a plugin. Eight are refused as too short and ten as too long,
  // with different messages.
  const std::string nine = R"(["","n","v","d","a",false,{},[],[]])";
  EXPECT_EQ(value_outcome<Plugin>(nine), "");
  EXPECT_EQ(value_outcome<Plugin>(R"(["","n","v","d","a",false,{},[]])"),
            "invalid length 8, expected struct Plugin with 9 elements");
  EXPECT_EQ(value_outcome<Plugin>(R"(["","n","v","d","a",false,{},[],[],1])"),
            "invalid length 10, expected fewer elements in array");
  // An unknown member is ignored, not refused.
  EXPECT_EQ(value_outcome<Plugin>(with(kPlugin, R"("unknown":1)")), "");
}

TEST(ExtensionRecords, PluginRefusals) {
  // Stops just after the priority key; a case adds the number and }]} to make valid JSON.
  const std::string hooked = R"({"id":"p","name":"n","version":"v","description":"d","author":"a",)"
                             R"("enabled":true,"config":{},"permissions":[],"hooks":[{"event":"e",)"
                             R"("handler":"h","priority":)";
  // When two members are missing, the earlier field is named, so version wins over hooks. The
  // config and enabled cases remove the old member first to avoid a duplicate key.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {without(kPlugin, "hooks"), "missing field `hooks`"},
      {without(without(kPlugin, "hooks"), "version"), "missing field `version`"},
      {with(without(kPlugin, "config"), R"("config":null)"), "invalid type: null, expected a map"},
      {hooked + "2147483648}]}", "invalid value: integer `2147483648`, expected i32"},
      {hooked + "-2147483649}]}", "invalid value: integer `-2147483649`, expected i32"},
      {hooked + "1.5}]}", "invalid type: floating point `1.5`, expected i32"},
      {with(without(kPlugin, "enabled"), R"("enabled":"yes")"),
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<Plugin>(c.text), c.message) << c.text;
  // The upper limit of a signed 32-bit priority is accepted, one less than the refused value
  // above.
  EXPECT_EQ(value_outcome<Plugin>(hooked + "2147483647}]}"), "");
  // This goes through text_outcome because a parsed value no longer shows that `name` occurred
  // twice.
  EXPECT_EQ(text_outcome<Plugin>(with(kPlugin, R"("name":"again")")), "duplicate field `name`");
}

}  // namespace
}  // namespace quorvanta::models
