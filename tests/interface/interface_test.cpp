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
  auto [rc, out] = run_script("channel.e2e.mjs", base_env(program, home));
  EXPECT_EQ(rc, 0) << out << "\n--- program ---\n" << program.log();
}

// The influxd of the workspace test, with a database of six points on three hosts.
void seed_influx(const peers::Influxd& influx) {
  influx.seed(kDatabase,
              "cpu,host=a,region=east usage=0.5 1700000000\n"
              "cpu,host=a,region=east usage=1 1700000060\n"
              "cpu,host=b,region=west usage=1.5 1700000000\n"
              "cpu,host=b,region=west usage=2 1700000060\n"
              "cpu,host=c,region=west usage=2.5 1700000000\n"
              "cpu,host=c,region=west usage=3 1700000060\n");
}

// A bucket with a folder and a file at its top.
void seed_store(const peers::S3rver& store) {
  store.seed("e2e-bucket", {"logs/one.txt", "top.txt"});
}

TEST(InterfaceInChromium, WorkspaceWithRealPeersAndARestart) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Influxd influx(true);
  seed_influx(influx);
  peers::FakeInflux v2;
  peers::S3rver store;
  seed_store(store);

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  env["QV_INFLUX_PORT"] = std::to_string(influx.port());
  env["QV_INFLUX_USER"] = "admin";
  env["QV_INFLUX_PASSWORD"] = peers::kInfluxAdminPassword;
  env["QV_INFLUX_DATABASE"] = kDatabase;
  env["QV_V2_PORT"] = std::to_string(v2.port());
  env["QV_V2_TOKEN"] = peers::kFakeToken;
  env["QV_V2_ORG"] = peers::kFakeOrg;
  env["QV_V2_BUCKET"] = peers::kFakeBucket;
  env["QV_S3_PORT"] = std::to_string(store.port());
  env["QV_S3_KEY"] = peers::kS3rverKey;
  env["QV_S3_BUCKET"] = "e2e-bucket";
  auto [rc, out] = run_script("workspace.e2e.mjs", env);
  EXPECT_EQ(rc, 0) << out << "\n--- program ---\n" << program.log();

  program.restart();
  auto [rc2, out2] = run_script("restart.e2e.mjs", env);
  EXPECT_EQ(rc2, 0) << out2 << "\n--- program ---\n" << program.log();
}

}  // namespace
}  // namespace quorvanta
