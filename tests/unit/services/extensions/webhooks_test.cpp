/*
 * Pins down what a webhook delivery is made of: the JSON body, the signature computed from body
 * and secret, and the text for an HTTP status.
 */
#include <gtest/gtest.h>

#include <limits>

#include "services/extensions/webhooks.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;

time::Timestamp at(std::string_view text) {
  return time::parse_rfc3339(text);
}

TEST(WebhookDelivery, BodyIsCompactSortedAndStamped) {
  const auto payload = json::parse_value(R"({"b":1,"a":{"d":null,"c":[2,1]}})");
  // Keys are sorted at each depth while array order is kept, so [2,1] stays as given. The
  // signature is taken over the body's bytes, so a change in spacing or key order would change it
  // too.
  EXPECT_EQ(delivery_body("alert", payload, at("2024-05-01T08:00:00Z")),
            R"({"data":{"a":{"c":[2,1],"d":null},"b":1},"event":"alert",)"
            R"("timestamp":"2024-05-01T08:00:00Z"})");
  EXPECT_EQ(delivery_body("e", nullptr, at("2024-05-01T08:00:00Z") + 250ms),
            R"({"data":null,"event":"e","timestamp":"2024-05-01T08:00:00.250Z"})");
  // The fraction grows with need: none for a whole second, three digits for 250 ms, six for 1 us.
  EXPECT_EQ(delivery_body("e", 1, at("2024-05-01T08:00:00Z") + 1us),
            R"({"data":1,"event":"e","timestamp":"2024-05-01T08:00:00.000001Z"})");
}

TEST(WebhookDelivery, SignatureIsTheDigestOfBodyThenSecret) {
  // FIPS 180-4 example: SHA-256("abc").
  const std::string abc = "sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(delivery_signature("ab", "c"), abc);
  EXPECT_EQ(delivery_signature("abc", ""), abc);
  EXPECT_EQ(delivery_signature("", ""),
            "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The trailing space makes the joined inputs differ, so the secret must not be trimmed.
  EXPECT_NE(delivery_signature("a", "bc"), delivery_signature("ab", "c ")) << "secret bytes count";
}

TEST(WebhookDelivery, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quorvanta::services
