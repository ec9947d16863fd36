// Data transfer and administration end to end in headless Chromium: writing, importing and
// exporting against a Debian influxd with authentication on (points counted with the influx
// client), databases and retention policies on it, buckets on the project's 2.x server, and
// storage groups and timeseries on the project's IoTDB server.

#include <gtest/gtest.h>

#include <string>

#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, TransferAndAdministration) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  ScriptPeers script_peers(
      "cpu,host=a usage=0.5 1700000000\n"
      "cpu,host=a usage=1 1700000060\n"
      "cpu,host=b usage=1.5 1700000000\n"
      "cpu,host=b usage=2 1700000060\n",
      {.v2 = true, .iotdb = true});
  EXPECT_TRUE(script_peers.run("transfer.e2e.mjs"));
}

}  // namespace
}  // namespace quorvanta
