// The system and help areas end to end in headless Chromium against the program with
// --headless: the backend log, custom fonts, system information, detached windows and the user
// manual (interface/e2e/system.e2e.mjs), and the health check against a Debian influxd.

#include <gtest/gtest.h>

#include "integration/influx_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, SystemLogsFontsWindowsAndHelp) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  // The health check's peer: a Debian influxd with authentication on.
  peers::Influxd influx(true);
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx);
  env["QV_CLOSED_PORT"] = std::to_string(peers::free_loopback_port());
  EXPECT_TRUE(script_passes("system.e2e.mjs", env, program));
}

// The Chinese page in a Chromium whose fontconfig lists only DejaVu: every Chinese text of the
// main screens is drawn by the embedded CJK face, which covers the Chinese catalogues
// (interface/e2e/fonts.e2e.mjs); the pictures go to <build>/interface-artifacts/.
TEST(InterfaceInChromium, ChineseScreensDrawWithTheEmbeddedFaceWhenOnlyDejaVuIsInstalled) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  EXPECT_TRUE(script_passes("fonts.e2e.mjs", base_env(program, home), program));
}

}  // namespace
}  // namespace quorvanta
