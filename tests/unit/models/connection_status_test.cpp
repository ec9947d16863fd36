/*
 * Checks the JSON written for a connection's status and for a connection test's result, where
 * absent optionals appear as null.
 */
#include <gtest/gtest.h>

#include "models/connection_status.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

TEST(RecordForms, StatusAndTestResult) {
  ConnectionStatus fresh{"c1", ConnectionState::Disconnected, std::nullopt, std::nullopt,
                         std::nullopt};
  EXPECT_EQ(
      json::write(fresh),
      R"({"id":"c1","status":"disconnected","last_connected":null,"error":null,"latency":null})");
  ConnectionStatus ok{"c1", ConnectionState::Connected,
                      time::parse_rfc3339("2024-05-01T08:30:00.25Z"), std::nullopt, 0};
  // Going through a value sorts the keys, while a direct write keeps the record's order. A latency
  // of 0 stays 0 and isn't taken for absent, and .25 is padded to .250.
  EXPECT_EQ(json::write_value(json::to_value(ok)),
            R"({"error":null,"id":"c1","last_connected":"2024-05-01T08:30:00.250Z","latency":0,)"
            R"("status":"connected"})");
  EXPECT_EQ(json::write(ConnectionTestResult{false, std::nullopt, "认证错误", std::nullopt}),
            R"({"success":false,"latency":null,"error":"认证错误","server_version":null})");
}

}  // namespace
}  // namespace quorvanta::models
