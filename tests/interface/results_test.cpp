// Answers on the screen end to end in headless Chromium (interface/e2e/results.e2e.mjs) against
// the real program and real peers: a Debian influxd with authentication on, the project's Flight
// SQL peer and its IoTDB server. Integers past 2^53 and nanosecond times keep every digit in the
// grid, in copies, in the chart's legend and in a dashboard widget; 20,000 seeded doubles show
// as influxd's own JSON holds them; the chart's tick labels fit its canvas in both languages.
// Answers read as they come (interface/e2e/answers.e2e.mjs, which writes its own data): sorting
// and copying every row beyond "Maximum rows", the bytes received against influxd's, Stop ending
// influxd's request, and an answer of ~700 MB held within the page's budget.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "integration/flight_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

// Doubles of every magnitude and of 15 to 17 significant digits, the same on every run.
std::string seeded_doubles(int count) {
  std::string lines;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double unit = static_cast<double>(x >> 11) / 9007199254740992.0;
    const double scale[] = {1e-3, 1, 1e3, 1e9, 1e15};
    const double v = (unit - 0.25) * scale[i % 5];
    lines += fmt::format("doubles v={:.17g} {}\n", v, 1700000000000000000LL + i * 1000000000LL);
  }
  return lines;
}

TEST(InterfaceInChromium, EveryDigitOfAnAnswerOnTheScreen) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  influx.seed("e2e",
              "digits big=9223372036854775807i,odd=9007199254740993i 1700000000123456789\n"
              "digits big=-9223372036854775808i,odd=9007199254740995i 1700000000123456790\n"
              "digits big=1i,odd=2i 1700000000123456791\n"
              "digits big=2i,odd=3i 1700000000123456792\n" +
                  seeded_doubles(20000),
              "ns");
  peers::FlightPeer flight;
  peers::FakeIoTDBOptions options;
  options.state = boost::json::object{
      {"databases", boost::json::array{"root.digits"}},
      {"timeseries",
       boost::json::array{boost::json::object{{"path", "root.digits.d1.big"}, {"type", "INT64"}}}},
      {"data",
       boost::json::object{
           {"root.digits.d1",
            boost::json::object{
                {"times", boost::json::array{1700000000123LL, 1700000000124LL}},
                {"values", boost::json::object{
                               {"big", boost::json::array{INT64_MAX, 9007199254740993LL}}}}}}}}};
  peers::FakeIoTDB iotdb(options);

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx, "e2e");
  add_iotdb_env(env, iotdb);
  env["QV_FLIGHT_PORT"] = std::to_string(flight.port());
  env["QV_FLIGHT_TOKEN"] = peers::kFlightToken;
  env["QV_FLIGHT_DATABASE"] = peers::kFlightDatabase;
  EXPECT_TRUE(script_passes("results.e2e.mjs", env, program));
}

TEST(InterfaceInChromium, AnswersReadAsTheyCome) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  ScriptPeers peers("started n=0i 1600000000\n", {});
  EXPECT_TRUE(peers.run("answers.e2e.mjs"));
}

}  // namespace
}  // namespace quorvanta
