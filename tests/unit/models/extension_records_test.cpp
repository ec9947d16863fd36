/*
 * Exercises the JSON forms of plugins, API integrations, webhooks and automation rules. A complete
 * sample text per record is read and written back, then altered with the two text helpers to drop,
 * replace or add a member. The altered texts go through value_outcome or text_outcome, which
 * return an empty string or the reader's message. Messages are compared exactly.
 */
#include <gtest/gtest.h>

#include "models/api_integration.hpp"
#include "models/automation_rule.hpp"
#include "models/plugin.hpp"
#include "models/webhook.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

using test_support::text_outcome;
using test_support::value_outcome;

constexpr const char* kPlugin =
    R"({"id":"p1","name":"Exporter","version":"1.0","description":"d","author":"a",)"
    R"("enabled":true,"config":{"z":{"b":1,"a":[true,null]},"k":"v"},)"
    R"("permissions":[{"permission_type":"file","scope":"/tmp","description":"temp"}],)"
    R"("hooks":[{"event":"query","handler":"on_query","priority":-1}]})";

// Puts the new member just before the last character, so the base must end in its closing brace
// and already hold a member, because a comma is added: {"a":1} with "b":2 gives {"a":1,"b":2}. It
// does not look for an existing key, which lets a test create a duplicate on purpose.
std::string with(std::string base, const std::string& key_and_value) {
  base.insert(base.size() - 1, "," + key_and_value);
  return base;
}

// Removes a key at the top level only, by parsing and rewriting. Nested keys of the same name
// stay, and the rest of the text may come back with its members in another order.
std::string without(const std::string& text, const std::string& key) {
  auto v = json::parse_value(text);
  v.as_object().erase(key);
  return json::write_value(v);
}

TEST(ExtensionRecords, PluginReadsBothFormsAndWritesInFieldOrder) {
  auto plugin = json::from_value<Plugin>(json::parse_value(kPlugin));
  EXPECT_EQ(plugin.hooks.at(0).priority, -1);
  // Plugin members keep their field order, but keys inside the free-form config are sorted at each
  // depth: k before z, and a before b within z.
  EXPECT_EQ(json::write(plugin),
            R"({"id":"p1","name":"Exporter","version":"1.0","description":"d","author":"a",)"
            R"("enabled":true,"config":{"k":"v","z":{"a":[true,null],"b":1}},)"
            R"("permissions":[{"permission_type":"file","scope":"/tmp","description":"temp"}],)"
            R"("hooks":[{"event":"query","handler":"on_query","priority":-1}]})");

  // The array form needs all nine fields in order. Empty strings and empty containers pass, one
  // entry fewer or more does not.
  const std::string nine = R"(["","n","v","d","a",false,{},[],[]])";
  EXPECT_EQ(value_outcome<Plugin>(nine), "");
  EXPECT_EQ(value_outcome<Plugin>(R"(["","n","v","d","a",false,{},[]])"),
            "invalid length 8, expected struct Plugin with 9 elements");
  EXPECT_EQ(value_outcome<Plugin>(R"(["","n","v","d","a",false,{},[],[],1])"),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(value_outcome<Plugin>(with(kPlugin, R"("unknown":1)")), "");
}

TEST(ExtensionRecords, PluginRefusals) {
  // This text is cut off right after the priority key. Each use supplies a number and the closing
  // }]} to complete it.
  const std::string hooked = R"({"id":"p","name":"n","version":"v","description":"d","author":"a",)"
                             R"("enabled":true,"config":{},"permissions":[],"hooks":[{"event":"e",)"
                             R"("handler":"h","priority":)";
  // With hooks and version both gone, version is reported because it comes earlier in the record,
  // whatever the order of removal. Replacing a value takes without and then with, so the key does
  // not occur twice. The priorities lie one step outside the signed 32-bit range at both ends.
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
  // The largest signed 32-bit number is still accepted, one below the refused 2147483648.
  EXPECT_EQ(value_outcome<Plugin>(hooked + "2147483647}]}"), "");
  // A repeated key is noticed only when reading straight from text, since parsing to a value first
  // merges the two. That is why this check uses text_outcome, which also strips the line and
  // column from the message.
  EXPECT_EQ(text_outcome<Plugin>(with(kPlugin, R"("name":"again")")), "duplicate field `name`");
}

constexpr const char* kIntegration =
    R"({"id":"i1","name":"Push","integration_type":"rest","endpoint":"http://127.0.0.1/x",)"
    R"("authentication":{"auth_type":"bearer","credentials":{"token":"t0k"}},)"
    R"("headers":{"X-Trace":"1"},"enabled":false})";

TEST(ExtensionRecords, ApiIntegrationForms) {
  auto integration = json::from_value<APIIntegration>(json::parse_value(kIntegration));
  // The sample must stay in field order and compact form, because it doubles as the expected
  // output.
  EXPECT_EQ(json::write(integration), kIntegration);
  EXPECT_EQ(value_outcome<APIIntegration>(without(without(kIntegration, "headers"), "endpoint")),
            "missing field `endpoint`");
  EXPECT_EQ(value_outcome<APIIntegration>(R"({"id":"i","name":"n","integration_type":"t",)"
                                          R"("endpoint":"e","authentication":{"auth_type":"basic",)"
                                          R"("credentials":{"username":1}},"headers":{},)"
                                          R"("enabled":true})"),
            "invalid type: integer `1`, expected a string");
  // The array form nests: authentication is itself given as an array of its two fields.
  EXPECT_EQ(value_outcome<APIIntegration>(R"(["i","n","t","e",["none",{}],{},true])"), "");
}

constexpr const char* kWebhook =
    R"({"id":"w1","name":"Alerts","url":"http://127.0.0.1/h","events":["alert"],)"
    R"("headers":{},"secret":"s","enabled":true,)"
    R"("retry_policy":{"max_retries":3,"backoff_multiplier":2,"max_backoff_time":60}})";

TEST(ExtensionRecords, WebhookForms) {
  auto webhook = json::from_value<WebhookConfig>(json::parse_value(kWebhook));
  // backoff_multiplier is floating point, so 2 is written as 2.0, while its two neighbours stay
  // integers.
  EXPECT_EQ(json::write(webhook),
            R"({"id":"w1","name":"Alerts","url":"http://127.0.0.1/h","events":["alert"],)"
            R"("headers":{},"secret":"s","enabled":true,)"
            R"("retry_policy":{"max_retries":3,"backoff_multiplier":2.0,"max_backoff_time":60}})");
  // A webhook without a secret still reads, and the key returns as null when written.
  auto no_secret = json::from_value<WebhookConfig>(json::parse_value(without(kWebhook, "secret")));
  EXPECT_FALSE(no_secret.secret);
  EXPECT_NE(json::write(no_secret).find(R"("secret":null)"), std::string::npos);

  EXPECT_EQ(value_outcome<WebhookConfig>(without(kWebhook, "retry_policy")),
            "missing field `retry_policy`");
  // Left open after the retry_policy key, so each case adds a policy object and one more closing
  // brace.
  const std::string policy = R"({"id":"w","name":"n","url":"u","events":[],"headers":{},)"
                             R"("enabled":true,"retry_policy":)";
  EXPECT_EQ(
      value_outcome<WebhookConfig>(
          policy + R"({"max_retries":4294967296,"backoff_multiplier":1,"max_backoff_time":0}})"),
      "invalid value: integer `4294967296`, expected u32");
  // max_retries is limited to 32 unsigned bits, while max_backoff_time is a 64-bit count that
  // refuses fractions and negatives.
  EXPECT_EQ(value_outcome<WebhookConfig>(
                policy + R"({"max_retries":1,"backoff_multiplier":1,"max_backoff_time":1.5}})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(value_outcome<WebhookConfig>(
                policy + R"({"max_retries":1,"backoff_multiplier":0.5,"max_backoff_time":-1}})"),
            "invalid value: integer `-1`, expected u64");
}

// Leaves out the condition's `field` and gives last_executed a +02:00 offset, so the written form
// differs from this text in both places.
constexpr const char* kRule =
    R"({"id":"r1","name":"Weekly","description":"","trigger":{"trigger_type":"schedule",)"
    R"("config":{"cron":"0 9 * * 1"}},"conditions":[{"condition_type":"threshold",)"
    R"("operator":">","value":{"b":2,"a":1}}],"actions":[{"action_type":"query","config":{}}],)"
    R"("enabled":true,"last_executed":"2024-05-01T10:00:00+02:00","execution_count":0})";

TEST(ExtensionRecords, AutomationRuleForms) {
  auto rule = json::from_value<AutomationRule>(json::parse_value(kRule));
  // The stamp is turned into UTC, 10:00 at +02:00 becoming 08:00Z, and the missing field is
  // written as null. The condition's value has its keys sorted.
  EXPECT_EQ(json::write(rule),
            R"({"id":"r1","name":"Weekly","description":"","trigger":{"trigger_type":"schedule",)"
            R"("config":{"cron":"0 9 * * 1"}},"conditions":[{"condition_type":"threshold",)"
            R"("operator":">","value":{"a":1,"b":2},"field":null}],)"
            R"("actions":[{"action_type":"query","config":{}}],"enabled":true,)"
            R"("last_executed":"2024-05-01T08:00:00Z","execution_count":0})");
  EXPECT_FALSE(json::from_value<AutomationRule>(json::parse_value(without(kRule, "last_executed")))
                   .last_executed);

  // A condition's value may be null as long as the key is present. The last refusal case below
  // drops the key and fails.
  const std::string condition_with_null =
      R"({"id":"r","name":"n","description":"d","trigger":{"trigger_type":"t","config":{}},)"
      R"("conditions":[{"condition_type":"c","operator":"=","value":null,"field":"f"}],)"
      R"("actions":[],"enabled":false,"execution_count":7})";
  EXPECT_EQ(value_outcome<AutomationRule>(condition_with_null), "");

  // "yesterday" is a string and so has the right JSON type; it fails later, when parsed as a
  // stamp, and the message has a different style from the others.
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
