// The query editor end to end in headless Chromium against a Debian influxd with
// authentication on: fast typing run whole, names completed by their place (also
// against the project's 2.x server in Flux and its IoTDB server), Escape.

#include <gtest/gtest.h>

#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, EditorRunsWhatWasTypedAndCompletesNames) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  ScriptPeers script_peers(
      "cpu,host=a usage=0.5 1700000000\n"
      "cpu,host=b usage=1.5 1700000000\n"
      "mem,host=a used=10i 1700000000\n",
      {.v2 = true, .iotdb = true});
  EXPECT_TRUE(script_peers.run("editor.e2e.mjs"));
}

}  // namespace
}  // namespace quorvanta
