// The text rules of the IoTDB client: which way a statement goes, what a log line may show of
// it, version numbers, device paths and the session settings of a saved connection.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "database/iotdb/drivers/official_thrift.hpp"
#include "database/iotdb/official_client.hpp"

namespace quorvanta::database::iotdb {
namespace {

// Only the start of the trimmed text is compared, ignoring case, which is why SHOWX passes. COUNT,
// LIST and describe return data too, yet they do not count as queries here.
TEST(IoTDBTextRules, QueriesAreSelectAndShowAfterTrimming) {
  const struct {
    const char* statement;
    bool query;
  } cases[] = {
      {"  select * from root.sg.d1", true},
      {"\tShow databases", true},
      {"SHOWX", true},
      {"COUNT TIMESERIES root.**", false},
      {"LIST USER", false},
      {"describe x", false},
      {"INSERT INTO root.a(timestamp,s) VALUES (1,2)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_query_statement(c.statement), c.query) << c.statement;
}

TEST(IoTDBTextRules, VersionsAndDevices) {
  EXPECT_EQ(parse_server_version("0.13.4").major, 0u);
  EXPECT_EQ(parse_server_version("0.13.4").minor, 13u);
  EXPECT_FALSE(parse_server_version("0.13.4").is_v1_or_later());
  EXPECT_TRUE(parse_server_version("1.3.2").is_v1_or_later());
  // Text without a number is taken as major version 1, so an unknown server is treated as 1.x or
  // later. A missing minor part is 0.
  EXPECT_EQ(parse_server_version("unknown").major, 1u);
  EXPECT_EQ(parse_server_version("2").minor, 0u);

  // The device is the path without its last node, and it must keep at least two nodes. That is why
  // root.sg.s1 gives root.sg but root.s1 gives nothing.
  EXPECT_EQ(device_of_timeseries("root.sg.area.sensor1.s1"), "root.sg.area.sensor1");
  EXPECT_EQ(device_of_timeseries("root.sg.a.b.s1"), "root.sg.a.b");
  EXPECT_EQ(device_of_timeseries("root.sg.d1.s1"), "root.sg.d1");
  EXPECT_EQ(device_of_timeseries("root.sg.s1"), "root.sg");
  EXPECT_EQ(device_of_timeseries("root.s1"), std::nullopt);
  // A backquoted node may hold dots of its own.
  EXPECT_EQ(device_of_timeseries("root.sg.`d.1`.`s.1`"), "root.sg.`d.1`");
  EXPECT_EQ(device_of_timeseries("root.`sg.x`.s1"), "root.`sg.x`");
  // The dots inside the backquotes do not split, so this path has two nodes and no device.
  EXPECT_EQ(device_of_timeseries("root.`a.b.c`"), std::nullopt);
}

TEST(IoTDBTextRules, SessionSettingsComeFromTheSavedConnection) {
  models::ConnectionConfig c;
  c.host = "127.0.0.1";
  c.port = 6667;
  c.username = std::nullopt;
  c.password = std::nullopt;
  c.connection_timeout = 3;
  // Zero means not set: the io timeout then comes from the general timeout, 7 seconds. The 12 set
  // further down takes its place.
  c.query_timeout = 0;
  c.timeout = 7;
  SessionSettings s = session_settings(c);
  // A missing user name becomes root, while a missing password becomes empty.
  EXPECT_EQ(s.username, "root");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(s.io_timeout, std::chrono::seconds(7));

  c.username = "";
  c.query_timeout = 12;
  s = session_settings(c);
  EXPECT_EQ(s.username, "") << "an empty user name stays empty";
  EXPECT_EQ(s.io_timeout, std::chrono::seconds(12));
}

}  // namespace
}  // namespace quorvanta::database::iotdb
