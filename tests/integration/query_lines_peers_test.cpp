// execute_query's series form against the Flight SQL peer (3.x), the 2.x fake and the IoTDB
// fake: the lines, joined back, hold what the full form holds, cell by cell, through record
// batches, fetched pages and whole answers alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/influxdb/http_api.hpp"
#include "integration/flight_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "integration/query_lines.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::app {
namespace {

using test_support::LinesOutcome;

TEST(QueryLinesPeers, FlightRecordBatchesGoOutAsTheyCome) {
  peers::FlightPeer flight;
  test_support::ChannelCore core;
  models::ConnectionConfig config;
  config.id = "v3";
  config.name = "flight";
  config.host = "127.0.0.1";
  config.port = flight.port();
  config.timeout = 10;
  config.version = "3.x";
  config.v2_config = models::InfluxDBV2Config{peers::kFlightToken, "org",
                                              std::string(peers::kFlightDatabase), false};
  core.connections->manager()->add_connection_client(config);
  const std::string database(peers::kFlightDatabase);

  const std::vector<std::pair<std::string, LinesOutcome>> cases = {
      // A dictionary that grows in the second batch, edge values, integers past 2^53.
      {"SELECT tags", LinesOutcome::Same},
      {"SELECT edge_values", LinesOutcome::Same},
      {"SELECT nan", LinesOutcome::Same},
      {"SELECT * FROM digits", LinesOutcome::Same},
      {"SELECT empty_first", LinesOutcome::Same},
      {"SELECT only_empty", LinesOutcome::Same},
      {"SELECT two_endpoints", LinesOutcome::Same},
      {"SELECT no_endpoints", LinesOutcome::Same},
      {"SELECT error", LinesOutcome::ErrorAnswer},
      // The stream fails after its first batch, whose few rows were still held back.
      {"SELECT mid_error", LinesOutcome::ErrorAnswer},
  };
  for (const auto& [statement, outcome] : cases)
    test_support::expect_same_answer(core, "v3", statement, database, outcome);
  // Each record batch is a values line of its own.
  EXPECT_EQ(test_support::expect_same_answer(core, "v3", "SELECT tags", database).values_lines, 2u);
}

TEST(QueryLinesPeers, FluxTablesOfTheTwoFake) {
  peers::FakeInflux fake;
  const auto written = fake.send(
      "POST",
      fmt::format("/api/v2/write?org={}&bucket={}&precision=ns",
                  database::influxdb::encode_query_value(peers::kFakeOrg), peers::kFakeBucket),
      "cpu,host=a usage=1 1700000000000000000\ncpu,host=b usage=2.5 1700000001000000000\n"
      "cpu,host=b usage=0.1,note=\"say \\\"hi\\\"\" 1700000002000000000\n"
      "mem,host=a free=9007199254740993i 1700000003000000000",
      {{"Authorization", fmt::format("Token {}", peers::kFakeToken)}});
  ASSERT_EQ(written.status, 204) << written.body;
  test_support::ChannelCore core;
  const models::ConnectionConfig config = fake.connection("v2");
  core.connections->store_connection_config(config);
  core.connections->connect_saved_connection("v2");

  const std::string bucket(peers::kFakeBucket);
  // The range's end is the time of each query.
  for (
      const std::string& flux :
      {fmt::format(R"(from(bucket: "{}") |> range(start: 0))", bucket),
       fmt::format(
           R"(from(bucket: "{}") |> range(start: 0) |> filter(fn: (r) => r._measurement == "mem"))",
           bucket)})
    test_support::expect_same_answer(core, "v2", flux, bucket, LinesOutcome::Same, "_stop");
  test_support::expect_same_answer(core, "v2", R"(from(bucket: "nobody") |> range(start: 0))",
                                   bucket, LinesOutcome::ErrorAnswer);
}

TEST(QueryLinesPeers, IoTDBPagesGoOutAsTheyAreFetched) {
  peers::FakeIoTDBOptions options;
  options.batch_rows = 1000;
  options.bench_rows = 4500;
  options.state = json::parse_value(R"({
      "databases": ["root.vals"],
      "timeseries": [{"path": "root.vals.d1.d", "type": "DOUBLE"},
                     {"path": "root.vals.d1.s", "type": "TEXT"}],
      "data": {"root.vals.d1": {
        "times": [1, 2, 3, 4],
        "values": {"d": [-0.0, "NaN", 0.1, null], "s": ["a\"b", "line\nfeed", null, ""]}}}
    })")
                      .as_object();
  peers::FakeIoTDB iotdb(options);
  test_support::ChannelCore core;
  auto config = iotdb.config();
  config.id = "io";
  core.connections->manager()->add_connection_client(config);

  for (const std::string statement :
       {"SELECT * FROM root.vals.d1", "SHOW DATABASES", "SELECT * FROM root.nothing.d9"})
    test_support::expect_same_answer(core, "io", statement, std::nullopt);
  // 4500 rows fetched 1000 at a time: a values line per page.
  const auto joined =
      test_support::expect_same_answer(core, "io", "SELECT * FROM root.bench.d1", std::nullopt);
  EXPECT_EQ(joined.series_lines, 1u);
  EXPECT_EQ(joined.values_lines, 5u);
}

// A fetch that fails once rows went out ends the lines with the full form's error text.
TEST(QueryLinesPeers, AFetchThatFailsAfterTheFirstLinesEndsThemFailed) {
  peers::FakeIoTDBOptions options;
  // The first page alone is more than the lines hold back.
  options.batch_rows = 20000;
  options.bench_rows = 100000;
  options.fault = "exception";
  options.fault_method = "fetchResults";
  options.fault_always = true;
  options.fault_after = 2;
  peers::FakeIoTDB iotdb(options);
  test_support::ChannelCore core;
  auto config = iotdb.config();
  config.id = "io";
  core.connections->manager()->add_connection_client(config);
  const auto joined = test_support::expect_same_answer(core, "io", "SELECT * FROM root.bench.d1",
                                                       std::nullopt, LinesOutcome::FailedLine);
  EXPECT_GE(joined.values_lines, 1u);
  EXPECT_FALSE(core.newest().success);
}

}  // namespace
}  // namespace quorvanta::app
