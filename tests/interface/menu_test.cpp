// The menus end to end in headless Chromium against the program with --headless and a Debian
// influxd (interface/e2e/menu.e2e.mjs): the shortcut table's keys in the menu bar and the
// settings, every item of every menu acting, and the editing, search, save-as, structure
// import, stop and manual items doing their work.

#include <gtest/gtest.h>

#include "integration/influx_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, EveryMenuItemActsAndNoKeyIsBoundTwice) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  // One measurement with a tag and a field, for the tree, the history and the structure file.
  influx.seed("menu_db", "cpu,host=a usage=0.5 1700000000\ncpu,host=b usage=1 1700000060\n");
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx, "menu_db");
  EXPECT_TRUE(script_passes("menu.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
