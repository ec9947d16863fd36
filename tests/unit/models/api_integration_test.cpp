/*
 * Checks that an APIIntegration survives a read and write unchanged, and which message a bad one
 * gives. value_outcome returns the error text, or an empty string when the read succeeds.
 */
#include <gtest/gtest.h>

#include "models/api_integration.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

using test_support::value_outcome;
using test_support::without;

constexpr const char* kIntegration =
    R"({"id":"i1","name":"Push","integration_type":"rest","endpoint":"http://127.0.0.1/x",)"
    R"("authentication":{"auth_type":"bearer","credentials":{"token":"t0k"}},)"
    R"("headers":{"X-Trace":"1"},"enabled":false})";

TEST(ExtensionRecords, ApiIntegrationForms) {
  auto integration = json::from_value<APIIntegration>(json::parse_value(kIntegration));
  EXPECT_EQ(json::write(integration), kIntegration);
  // With both members gone, only the one that comes first in the record, endpoint, is named.
  EXPECT_EQ(value_outcome<APIIntegration>(without(without(kIntegration, "headers"), "endpoint")),
            "missing field `endpoint`");
  // Credential values must be strings, so the number inside the nested map fails the whole record.
  EXPECT_EQ(value_outcome<APIIntegration>(R"({"id":"i","name":"n","integration_type":"t",)"
                                          R"("endpoint":"e","authentication":{"auth_type":"basic",)"
                                          R"("credentials":{"username":1}},"headers":{},)"
                                          R"("enabled":true})"),
            "invalid type: integer `1`, expected a string");
  // The positional form works at both levels, with authentication itself given as an array.
  EXPECT_EQ(value_outcome<APIIntegration>(R"(["i","n","t","e",["none",{}],{},true])"), "");
}

}  // namespace
}  // namespace quorvanta::models
