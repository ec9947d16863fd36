// The dashboards and monitoring screens end to end in headless Chromium against the program with
// --headless and a Debian influxd with authentication on, seeded with points and keeping its
// own statistics: a dashboard built, laid out, reloaded and removed; a connection's query
// statistics, the server's charts, the system monitor and the figures nothing measured.

#include <gtest/gtest.h>

#include <string>

#include "integration/influx_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

constexpr const char* kDatabase = "e2e";

ScriptEnv influx_env(const Program& program, const peers::TempDir& home,
                     const peers::Influxd& influx) {
  auto env = base_env(program, home);
  add_influx_env(env, influx, kDatabase);
  return env;
}

TEST(InterfaceAreas, DashboardsWithARealInfluxd) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  seed_three_hosts(influx, kDatabase);
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  EXPECT_TRUE(script_passes("dashboards.e2e.mjs", influx_env(program, home, influx), program));
}

TEST(InterfaceAreas, MonitoringWithARealInfluxd) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true, "10s");
  seed_three_hosts(influx, kDatabase);
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  EXPECT_TRUE(script_passes("monitoring.e2e.mjs", influx_env(program, home, influx), program));
}

}  // namespace
}  // namespace quorvanta
