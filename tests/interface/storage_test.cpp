// The object browser end to end in headless Chromium against the real program and s3rver: a
// bucket with a folder, a bucket of 1,050 keys for paging, and the scripts of
// interface/e2e/storage.e2e.mjs. Screenshots go to <build>/interface-artifacts/.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "integration/s3_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

TEST(StorageInChromium, BrowseTransferAndEditAgainstS3rver) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::S3rver store;
  store.seed("e2e-bucket", {"logs/one.txt", "top.txt"});
  std::vector<std::string> many;
  for (int i = 0; i < 1050; ++i) many.push_back(fmt::format("item-{:04}.txt", i));
  store.seed("many", many);

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  env["QV_S3_PORT"] = std::to_string(store.port());
  env["QV_S3_KEY"] = peers::kS3rverKey;
  EXPECT_TRUE(script_passes("storage.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
