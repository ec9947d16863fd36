// The system and help areas end to end in headless Chromium against the program with
// --headless: the backend log, custom fonts, system information, detached windows and the user
// manual (interface/e2e/system.e2e.mjs).

#include <gtest/gtest.h>

#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, SystemLogsFontsWindowsAndHelp) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto [rc, out] = run_script("system.e2e.mjs", base_env(program, home));
  EXPECT_EQ(rc, 0) << out << "\n--- program ---\n" << program.log();
}

}  // namespace
}  // namespace quorvanta
