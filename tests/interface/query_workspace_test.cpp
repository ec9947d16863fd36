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
  ScriptPeers script_peers(
      "cpu,host=a usage=0.5 1700000000\n"
      "cpu,host=b usage=1.5 1700000000\n",
      {.v2 = true});
  EXPECT_TRUE(script_peers.run("query-workspace.e2e.mjs"));
}

}  // namespace
}  // namespace quorvanta
