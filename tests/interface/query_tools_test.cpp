// A query tab's explain, check and run-all, a saved query edited, a connection's details, the
// test of every connection and the connection form's detection, end to end in headless Chromium
// against a Debian influxd with authentication on, the project's 2.x server and its IoTDB server.

#include <gtest/gtest.h>

#include <string>

#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, QueryToolsConnectionDetailsAndDetection) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  ScriptPeers script_peers(
      "cpu,host=a usage=0.5 1700000000\n"
      "cpu,host=b usage=1.5 1700000000\n"
      "mem,host=a used=10i 1700000000\n",
      {.v2 = true, .iotdb = true});
  EXPECT_TRUE(script_peers.run("query-tools.e2e.mjs"));
}

}  // namespace
}  // namespace quorvanta
