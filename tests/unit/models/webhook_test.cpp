/*
 * Checks that a webhook configuration survives reading and writing, which members may be absent,
 * and how numbers outside a field's type are refused.
 */
#include <gtest/gtest.h>

#include "models/webhook.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

using test_support::value_outcome;
using test_support::without;

// The multiplier is a plain integer here on purpose: it is accepted for the floating-point field
// and written back as 2.0.
constexpr const char* kWebhook =
    R"({"id":"w1","name":"Alerts","url":"http://127.0.0.1/h","events":["alert"],)"
    R"("headers":{},"secret":"s","enabled":true,)"
    R"("retry_policy":{"max_retries":3,"backoff_multiplier":2,"max_backoff_time":60}})";

TEST(ExtensionRecords, WebhookForms) {
  auto webhook = json::from_value<WebhookConfig>(json::parse_value(kWebhook));
  EXPECT_EQ(json::write(webhook),
            R"({"id":"w1","name":"Alerts","url":"http://127.0.0.1/h","events":["alert"],)"
            R"("headers":{},"secret":"s","enabled":true,)"
            R"("retry_policy":{"max_retries":3,"backoff_multiplier":2.0,"max_backoff_time":60}})");
  // secret may be missing and is then written as null, whereas a missing retry_policy is an error.
  auto no_secret = json::from_value<WebhookConfig>(json::parse_value(without(kWebhook, "secret")));
  EXPECT_FALSE(no_secret.secret);
  EXPECT_NE(json::write(no_secret).find(R"("secret":null)"), std::string::npos);

  EXPECT_EQ(value_outcome<WebhookConfig>(without(kWebhook, "retry_policy")),
            "missing field `retry_policy`");
  // Left open after the last key, so each check appends its own policy object and the closing
  // brace.
  const std::string policy = R"({"id":"w","name":"n","url":"u","events":[],"headers":{},)"
                             R"("enabled":true,"retry_policy":)";
  // The first number above u32 is 2^32 = 4294967296. max_backoff_time is a u64, so the checks
  // below refuse 1.5 for its type and -1 for its value.
  EXPECT_EQ(
      value_outcome<WebhookConfig>(
          policy + R"({"max_retries":4294967296,"backoff_multiplier":1,"max_backoff_time":0}})"),
      "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(value_outcome<WebhookConfig>(
                policy + R"({"max_retries":1,"backoff_multiplier":1,"max_backoff_time":1.5}})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(value_outcome<WebhookConfig>(
                policy + R"({"max_retries":1,"backoff_multiplier":0.5,"max_backoff_time":-1}})"),
            "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace quorvanta::models
