// A query tab's workspace end to end in headless Chromium: the new tab's database, the time
// range written into the statement, Stop of a statement the project's 2.x server holds, and the
// names of tabs alike, against a Debian influxd with authentication on and that 2.x server.

#include <gtest/gtest.h>

#include <string>

#include "integration/influx_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, QueryWorkspaceDatabaseTimeRangeStopAndTabNames) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  influx.seed("e2e",
              "cpu,host=a usage=0.5 1700000000\n"
              "cpu,host=b usage=1.5 1700000000\n");
  peers::FakeInflux v2;

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx, "e2e");
  add_v2_env(env, v2);
  EXPECT_TRUE(script_passes("query-workspace.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
