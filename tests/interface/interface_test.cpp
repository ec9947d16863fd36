// The interface end to end in headless Chromium (Debian's, driven by npm playwright-core from
// the scripts in interface/e2e/) against the real program with --headless and real peers: a
// Debian influxd with authentication on, the project's 2.x server and s3rver. A script's
// failure fails the test with the script's output. Screenshots go to
// <build>/interface-artifacts/.

#include <gtest/gtest.h>

#include <string>

#include "integration/influx_peers.hpp"
#include "integration/s3_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

constexpr const char* kDatabase = "e2e";

TEST(InterfaceInChromium, ChannelFilesAndPolicy) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  EXPECT_TRUE(script_passes("channel.e2e.mjs", base_env(program, home), program));
}

// A bucket with a folder and a file at its top.
void seed_store(const peers::S3rver& store) {
  store.seed("e2e-bucket", {"logs/one.txt", "top.txt"});
}

TEST(InterfaceInChromium, WorkspaceWithRealPeersAndARestart) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  seed_three_hosts(influx, kDatabase);
  peers::FakeInflux v2;
  peers::S3rver store;
  seed_store(store);

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  add_influx_env(env, influx, kDatabase);
  add_v2_env(env, v2);
  env["QV_S3_PORT"] = std::to_string(store.port());
  env["QV_S3_KEY"] = peers::kS3rverKey;
  env["QV_S3_BUCKET"] = "e2e-bucket";
  EXPECT_TRUE(script_passes("workspace.e2e.mjs", env, program));

  program.restart();
  EXPECT_TRUE(script_passes("restart.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
