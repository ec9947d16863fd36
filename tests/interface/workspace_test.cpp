// The workspace end to end in headless Chromium against the program with --headless: controls
// that say what they do (colour schemes, check marks, what an item needs, a refused DROP, a 2.x
// bucket's menu, a refused font), query tabs (Run all stopped while the server holds its
// answer, a connection given afterwards, Ctrl+N, completion, the tab strip, IoTDB tabs and
// detection), and the workspace as it was left after an orderly end and after SIGKILL.

#include <gtest/gtest.h>

#include "integration/influx_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(InterfaceInChromium, ControlsSayWhatTheyDo) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  ScriptPeers script_peers("cpu,host=a usage=0.5 1700000000\n", {.v2 = true});
  EXPECT_TRUE(script_peers.run("controls.e2e.mjs"));
}

TEST(InterfaceInChromium, QueryTabsRunAllEditorAndIoTDB) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  ScriptPeers script_peers(
      "cpu,host=a usage=0.5 1700000000\n"
      "cpu,host=b usage=1.5 1700000000\n",
      {.v2 = true, .iotdb = true});
  EXPECT_TRUE(script_peers.run("tabs.e2e.mjs"));
}

TEST(InterfaceInChromium, WorkspaceKeptAfterAnOrderlyEndAndAfterSigkill) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  influx.seed("e2e", "cpu,host=a usage=0.5 1700000000\n");
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx, "e2e");
  env["QV_WORKSPACE_FILE"] = (program.config_dir() / "workspace.json").string();

  env["QV_PHASE"] = "arrange";
  ASSERT_TRUE(script_passes("kept.e2e.mjs", env, program));
  program.restart();  // SIGTERM
  env["QV_PHASE"] = "change";
  ASSERT_TRUE(script_passes("kept.e2e.mjs", env, program));
  program.kill_and_start();
  env["QV_PHASE"] = "check";
  EXPECT_TRUE(script_passes("kept.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
