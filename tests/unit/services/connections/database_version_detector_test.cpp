#include "services/connections/database_version_detector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/detection.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(BuildVersionInfo, NumbersFallBackToTheKindOnlyForTheMajorPart) {
  struct Case {
    std::string version, kind;
    std::uint32_t major, minor, patch;
  };
  for (const Case& c : std::vector<Case>{
           {"1.8.10", "influxdb1", 1, 8, 10},
           {"v2.7.4", "influxdb2", 2, 7, 4},
           {"+2.+7.1", "influxdb2", 2, 7, 1},
           {"1.x.x", "influxdb1", 1, 0, 0},
           {"3.0.1-nightly", "influxdb3", 3, 0, 0},
           {"4294967296.1.1", "influxdb1", 1, 1, 1},
           {"4294967295.2", "influxdb2", 4294967295u, 2, 0},
           {"++1.2.3", "influxdb3", 3, 2, 3},
           {"1..3.9", "influxdb1", 1, 0, 3},
           {"", "other", 0, 0, 0},
       }) {
    const auto info = build_version_info(c.version, c.kind);
    EXPECT_EQ(info.major_version, c.major) << c.version;
    EXPECT_EQ(info.minor_version, c.minor) << c.version;
    EXPECT_EQ(info.patch_version, c.patch) << c.version;
    EXPECT_EQ(info.database_type, "InfluxDB");
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.detected_type, c.kind);
  }
  EXPECT_THAT(build_version_info("", "other").api_endpoints, IsEmpty());
  EXPECT_THAT(build_version_info("3.0.0", "influxdb3").api_endpoints,
              ElementsAre("/health", "/api/v2/query", "/api/v2/buckets", "/api/v3/query_sql"));
  EXPECT_THAT(build_version_info("3.0.0", "influxdb3").supported_features,
              ElementsAre("SQL", "Flux", "InfluxQL", "HTTP API v2", "HTTP API v3"));
  EXPECT_THAT(build_version_info("1.8.10", "influxdb1").api_endpoints,
              ElementsAre("/ping", "/query"));
}

TEST(InfluxdbKindOfVersion, ReadsThePrefixAfterLeadingVs) {
  for (const auto& [version, kind] :
       std::vector<std::pair<std::string, std::string>>{{"1.8.10", "influxdb1"},
                                                        {"2.7.1", "influxdb2"},
                                                        {"v2.7.1", "influxdb2"},
                                                        {"vv2.7.1", "influxdb2"},
                                                        {"3.0.0", "influxdb3"},
                                                        {"abc", "influxdb1"},
                                                        {"", "influxdb1"},
                                                        {"v", "influxdb1"},
                                                        {"v3", "influxdb1"},
                                                        {"V2.1", "influxdb1"},
                                                        {"4.0", "influxdb1"}})
    EXPECT_EQ(influxdb_kind_of_version(version), kind) << version;
}

TEST(IsLoopbackHost, OnlyLocalAddressesMayReceiveCredentials) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost", "LocalHost"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host :
       {"", "10.0.0.1", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127.0.0.1:80",
        "localhost.example", "db.local", "::2", "1127.0.0.1", "http://127.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

// A reply frame body as a server builds it: header, method, sequence id, result struct.
std::string reply(std::uint32_t header, const std::string& method, std::int32_t seq,
                  const std::string& result) {
  std::string out;
  const auto u32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  u32(header);
  u32(static_cast<std::uint32_t>(method.size()));
  out += method;
  u32(static_cast<std::uint32_t>(seq));
  out += result;
  return out;
}

TEST(IotdbPropertiesCall, IsOneStrictFramedCallWithoutArguments) {
  const std::string frame = iotdb_properties_call(7);
  const std::string expected =
      std::string("\x00\x00\x00\x1a", 4) + std::string("\x80\x01\x00\x01", 4) +
      std::string("\x00\x00\x00\x0d", 4) + "getProperties" + std::string("\x00\x00\x00\x07\x00", 5);
  EXPECT_EQ(frame, expected);
}

TEST(IotdbPropertiesReply, OnlyAWellFormedReplyToTheCallPasses) {
  // {0: struct {1: "1.3.2", 2: list<string> ["A"]}} then the result's stop.
  const std::string props = std::string("\x0b\x00\x01\x00\x00\x00\x05", 7) + "1.3.2" +
                            std::string("\x0f\x00\x02\x0b\x00\x00\x00\x01\x00\x00\x00\x01", 12) +
                            "A" + std::string("\x00", 1);
  const std::string result = std::string("\x0c\x00\x00", 3) + props + std::string("\x00", 1);
  EXPECT_EQ(check_iotdb_properties_reply(reply(0x80010002, "getProperties", 3, result), 3),
            std::optional<std::string>("1.3.2"));
  // Properties that name no version (or not as a text) give none, never a made-up one.
  const std::string unnamed = std::string("\x0c\x00\x00\x08\x00\x01\x00\x00\x00\x07\x00\x00", 12);
  EXPECT_EQ(check_iotdb_properties_reply(reply(0x80010002, "getProperties", 3, unnamed), 3),
            std::nullopt);

  struct Case {
    const char* what;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"another sequence id", reply(0x80010002, "getProperties", 4, result)},
           {"another method", reply(0x80010002, "openSession", 3, result)},
           {"an exception", reply(0x80010003, "getProperties", 3, result)},
           {"not strict", reply(0x00010002, "getProperties", 3, result)},
           {"no result struct", reply(0x80010002, "getProperties", 3, std::string("\x00", 1))},
           {"truncated",
            reply(0x80010002, "getProperties", 3, result.substr(0, result.size() - 3))},
           {"trailing bytes", reply(0x80010002, "getProperties", 3, result + "x")},
           {"a list longer than the frame",
            reply(0x80010002, "getProperties", 3,
                  std::string("\x0f\x00\x01\x08\x7f\xff\xff\xff\x00", 9))},
           {"a string longer than the frame",
            reply(0x80010002, "getProperties", 3, std::string("\x0b\x00\x01\xff\xff\xff\xff", 7))},
           {"an unknown type",
            reply(0x80010002, "getProperties", 3, std::string("\x63\x00\x01", 3))},
           {"HTTP", "HTTP/1.1 400 Bad Request\r\n\r\n"},
           {"empty", ""},
       })
    EXPECT_THROW(check_iotdb_properties_reply(c.body, 3), std::runtime_error) << c.what;

  // Nesting deeper than any real answer is refused rather than followed.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += std::string("\x0c\x00\x00", 3);
  EXPECT_THROW(check_iotdb_properties_reply(reply(0x80010002, "getProperties", 3, deep), 3),
               std::runtime_error);
}

TEST(VersionDetectionResult, ReadsBackWithTheRequiredMembersOnly) {
  const auto report = json::read<models::VersionDetectionResult>(
      R"({"success": true, "detection_time_ms": 3, "tried_methods": ["influxdb1_ping"],
          "version_info": {"database_type": "InfluxDB", "version": "1.8.10", "major_version": 1,
          "minor_version": 8, "patch_version": 10, "detected_type": "influxdb1",
          "api_endpoints": [], "supported_features": [], "extra": 1}})");
  ASSERT_TRUE(report.version_info);
  EXPECT_EQ(report.version_info->patch_version, 10u);
  EXPECT_FALSE(report.error_message);
  for (const char* text : {
           R"({"success": true, "detection_time_ms": 3})",
           R"({"success": true, "tried_methods": []})",
           R"({"success": true, "detection_time_ms": 3, "tried_methods": [], "version_info":
               {"database_type": "InfluxDB", "version": "1", "major_version": -1,
                "minor_version": 0, "patch_version": 0, "detected_type": "x",
                "api_endpoints": [], "supported_features": []}})",
           R"({"success": true, "detection_time_ms": 3, "tried_methods": [], "version_info":
               {"database_type": "InfluxDB", "version": "1", "major_version": 1,
                "minor_version": 0, "detected_type": "x", "api_endpoints": [],
                "supported_features": []}})",
       })
    EXPECT_THROW(json::read<models::VersionDetectionResult>(text), json::JsonError) << text;
}

}  // namespace
}  // namespace quorvanta::services
