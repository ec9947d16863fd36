// The updates screen end to end in headless Chromium against the program with --headless: the
// project's release feed and package server (tests/peers/updates), packages signed with keys
// made here by the openssl command line, and a fake installer first on PATH, so that "install
// and restart" ends the program for real without installing anything.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "integration/influx_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

constexpr const char* kFeedPath = "/repos/qv/app/releases";

int run(std::vector<std::string> args, const fs::path& log) {
  peers::ChildProcess child(std::move(args), {}, log);
  return child.wait_exit().value_or(-1);
}

TEST(InterfaceInChromium, UpdatesFromALocalFeedDownloadedAndInstalled) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::TempDir dir;
  const fs::path keys = dir / "keys";
  const fs::path served = dir / "served";
  const fs::path bin = dir / "bin";
  fs::create_directories(keys);
  fs::create_directories(served);
  fs::create_directories(bin);
  for (const char* name : {"right", "wrong"}) {
    const fs::path key = keys / (std::string(name) + ".pem");
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()},
                  dir / "openssl.log"),
              0);
  }
  ASSERT_EQ(run({"openssl", "pkey", "-in", (keys / "right.pem").string(), "-pubout", "-out",
                 (keys / "right.pub").string()},
                dir / "openssl.log"),
            0);

  const std::uint16_t feed_port = peers::free_loopback_port();
  peers::ChildProcess feed(
      {peers::python(), QV_SOURCE_DIR "/tests/peers/updates/fake_release_server.py", "--port",
       std::to_string(feed_port), "--files", served.string()},
      {}, dir / "feed.log");
  feed.wait_for_port(feed_port);

  // The installer records its arguments; the program ends once it has run.
  const fs::path record = dir / "installer.args";
  peers::write_file(bin / "qv-fake-installer",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QV_INSTALLER_RECORD\"\n");
  fs::permissions(bin / "qv-fake-installer", fs::perms::owner_all);

  std::vector<std::unique_ptr<peers::ScopedEnv>> scoped;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    scoped.push_back(std::make_unique<peers::ScopedEnv>(name, nullptr));
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  scoped.push_back(std::make_unique<peers::ScopedEnv>("PATH", path.c_str()));

  // Release notes the application carries, in its data folder.
  const fs::path notes = dir / "home/.local/share/quorvanta/docs/release-notes";
  fs::create_directories(notes);
  peers::write_file(notes / "0.9.9.md",
                    "# 0.9.9\n\nKeeps <script>window.__qvNotes = 1</script> as text.\n");
  peers::write_file(notes / "0.9.8.md", "# 0.9.8\n\nEarlier.\n");
  peers::write_file(notes / "README.txt", "not a release note");
  Program program(
      dir, peers::free_loopback_port(),
      {{"QUORVANTA_UPDATE_FEED", fmt::format("http://127.0.0.1:{}{}", feed_port, kFeedPath)},
       {"QUORVANTA_UPDATE_PUBLIC_KEY", peers::read_file(keys / "right.pub")},
       {"QUORVANTA_UPDATE_INSTALLER", "qv-fake-installer"},
       {"QV_INSTALLER_RECORD", record.string()}});

  auto script_env = base_env(program, dir);
  script_env["QV_FEED"] = fmt::format("http://127.0.0.1:{}", feed_port);
  script_env["QV_FEED_PATH"] = kFeedPath;
  script_env["QV_UPDATE_FILES"] = served.string();
  script_env["QV_UPDATE_KEYS"] = keys.string();
  script_env["QV_INSTALLER_RECORD"] = record.string();
  script_env["QV_DOWNLOADS"] = (dir / "home/.cache/quorvanta/quorvanta_updates").string();
  EXPECT_TRUE(script_passes("updates.e2e.mjs", script_env, program));

  // "Install and restart" ran the installer on the downloaded package and ended the program.
  EXPECT_EQ(program.wait_exit(15s), 0) << program.log();
  const std::string name =
      fmt::format("Quorvanta_1.1.0_{}.deb", base::kArch == "aarch64" ? "arm64" : "amd64");
  EXPECT_EQ(peers::read_file(record),
            (dir / "home/.cache/quorvanta/quorvanta_updates" / name).string() + "\n");
}

}  // namespace
}  // namespace quorvanta
