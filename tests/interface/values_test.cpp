// Values, names, times and runs on the screen end to end in headless Chromium
// (interface/e2e/values.e2e.mjs), the browser on New York time: influxd with authentication on
// (three hosts' cpu points and a measurement whose field is named count), the project's Flight
// SQL peer and its IoTDB server holding −0, 32-bit floats at their edges, NaN, the infinities,
// null and a TIMESTAMP series.

#include <gtest/gtest.h>

#include <string>

#include "integration/flight_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "interface/interface_fixture.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, ValuesNamesTimesAndRunsAsTheyAre) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  seed_three_hosts(influx, "e2e");
  influx.seed("e2e", "stats count=3i,mean=1.5 1700000000\n");
  peers::FlightPeer flight;
  peers::FakeIoTDBOptions options;
  options.state = json::parse_value(R"({
    "databases": ["root.vals"],
    "timeseries": [{"path": "root.vals.d1.d", "type": "DOUBLE"},
                   {"path": "root.vals.d1.f", "type": "FLOAT"},
                   {"path": "root.vals.d1.at", "type": "TIMESTAMP"}],
    "data": {"root.vals.d1": {
      "times": [1, 2, 3, 4, 5, 6],
      "values": {"d": [-0.0, "NaN", "Infinity", "-Infinity", null, 0.1],
                 "f": [0.1, 1.1, 3.4028235e38, 1e-45, null, -0.0],
                 "at": [1700000000000, 1700000000120, null, -1, 253402300799999, 0]}}}
  })")
                      .as_object();
  peers::FakeIoTDB iotdb(options);

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx, "e2e");
  add_iotdb_env(env, iotdb);
  env["QV_FLIGHT_PORT"] = std::to_string(flight.port());
  env["QV_FLIGHT_TOKEN"] = peers::kFlightToken;
  env["QV_FLIGHT_DATABASE"] = peers::kFlightDatabase;
  EXPECT_TRUE(script_passes("values.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
