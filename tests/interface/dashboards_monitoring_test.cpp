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

std::map<std::string, std::string> influx_env(const Program& program, const peers::TempDir& home,
                                              const peers::Influxd& influx) {
  auto env = base_env(program, home);
  env["QV_INFLUX_PORT"] = std::to_string(influx.port());
  env["QV_INFLUX_USER"] = "admin";
  env["QV_INFLUX_PASSWORD"] = peers::kInfluxAdminPassword;
  env["QV_INFLUX_DATABASE"] = kDatabase;
  return env;
}

// Six points on three hosts, a minute apart.
void seed(const peers::Influxd& influx) {
  influx.seed(kDatabase,
              "cpu,host=a,region=east usage=0.5 1700000000\n"
              "cpu,host=a,region=east usage=1 1700000060\n"
              "cpu,host=b,region=west usage=1.5 1700000000\n"
              "cpu,host=b,region=west usage=2 1700000060\n"
              "cpu,host=c,region=west usage=2.5 1700000000\n"
              "cpu,host=c,region=west usage=3 1700000060\n");
}

TEST(InterfaceAreas, DashboardsWithARealInfluxd) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  seed(influx);
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto [rc, out] = run_script("dashboards.e2e.mjs", influx_env(program, home, influx));
  EXPECT_EQ(rc, 0) << out << "\n--- program ---\n" << program.log();
}

TEST(InterfaceAreas, MonitoringWithARealInfluxd) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true, "10s");
  seed(influx);
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto [rc, out] = run_script("monitoring.e2e.mjs", influx_env(program, home, influx));
  EXPECT_EQ(rc, 0) << out << "\n--- program ---\n" << program.log();
}

}  // namespace
}  // namespace quorvanta
