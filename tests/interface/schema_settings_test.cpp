// A measurement's schema, the settings saved a section at a time, recent files, the kept layout
// and closing all tabs, end to end in headless Chromium against a Debian influxd with
// authentication on and the project's IoTDB server.

#include <gtest/gtest.h>

#include <string>

#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, SchemaSettingsAndWorkspace) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  ScriptPeers script_peers(
      "cpu,host=a,region=east usage=0.5 1700000000\n"
      "cpu,host=b,region=east usage=1 1700000060\n"
      "cpu,host=c,region=west usage=1.5 1700000000\n"
      "mem,host=a free=10i 1700000000\n",
      {.iotdb = true});
  EXPECT_TRUE(script_peers.run("schema-settings.e2e.mjs"));
}

}  // namespace
}  // namespace quorvanta
