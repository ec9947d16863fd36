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
  peers::Influxd influx(true);
  influx.seed("e2e",
              "cpu,host=a,region=east usage=0.5 1700000000\n"
              "cpu,host=b,region=east usage=1 1700000060\n"
              "cpu,host=c,region=west usage=1.5 1700000000\n"
              "mem,host=a free=10i 1700000000\n");
  peers::FakeIoTDB iotdb;

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx, "e2e");
  add_iotdb_env(env, iotdb);
  EXPECT_TRUE(script_passes("schema-settings.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
