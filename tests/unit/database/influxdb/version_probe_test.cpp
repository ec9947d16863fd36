/*
 * Checks the pure text rules behind InfluxDB version detection: splitting a version into numbers,
 * choosing a kind from its prefix, and deciding whether a host is local. Each test feeds a table
 * of inputs to one function and prints the failing input, and no server is involved.
 */
#include "database/influxdb/version_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvanta::database::influxdb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A part that cannot be read as a number becomes 0, except the major part, which is taken from the
// kind. 4294967296 is one too large for 32 bits, so "influxdb1" supplies the 1, while 4294967295
// still fits. One leading plus is accepted and two are not. In "1..3.9" the empty part gives 0 and
// the fourth part is ignored.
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
    // The text is kept as it was given, even where its numbers could not be read.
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

// Any number of lower-case v is skipped, but a capital V is not. A bare "v3" without a dot, an
// unknown major such as 4 and unreadable text all fall back to influxdb1.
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
  // An address needs exactly four parts of at most 255 each and nothing around it, so a port, a
  // scheme or a longer host name makes it fail.
  for (const char* host :
       {"", "10.0.0.1", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127.0.0.1:80",
        "localhost.example", "db.local", "::2", "1127.0.0.1", "http://127.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace quorvanta::database::influxdb
