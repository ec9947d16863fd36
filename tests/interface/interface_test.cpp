// The interface end to end in headless Chromium (Debian's, driven by npm playwright-core from
// the scripts in interface/e2e/) against the real program with --headless and real peers: a
// Debian influxd with authentication on, the project's 2.x server and s3rver. A script's
// failure fails the test with the script's output. Screenshots go to
// <build>/interface-artifacts/.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "database/s3_client.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "integration/s3_peers.hpp"
#include "manifest/embedded_assets.hpp"
#include "utils/http_client.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "interface-test-token-0123456789abcdef";
constexpr const char* kDatabase = "e2e";

bool have_browser() {
  return fs::exists("/usr/bin/chromium");
}

// The program with --headless on a fixed port and token, its home in `home`.
class Program {
 public:
  Program(const peers::TempDir& home, std::uint16_t port) : home_(home), port_(port) { start(); }

  void start() {
    auto env = home_.home_env();
    env["QUORVANTA_BRIDGE_PORT"] = std::to_string(port_);
    env["QUORVANTA_BRIDGE_TOKEN"] = kToken;
    env["LANGUAGE"] = "zh_CN";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    process_ = std::make_unique<peers::ChildProcess>(
        std::vector<std::string>{QV_BINARY_DIR "/quorvanta", "--headless"}, env,
        home_ / fmt::format("quorvanta-{}.txt", ++runs_));
    process_->wait_for_port(port_, 60s);
  }
  // SIGTERM and an orderly end.
  void restart() {
    process_->stop();
    process_.reset();
    start();
  }
  std::string address() const {
    return fmt::format("http://127.0.0.1:{}/?token={}", port_, kToken);
  }
  std::string log() const { return process_ ? process_->log_text() : std::string(); }

 private:
  const peers::TempDir& home_;
  std::uint16_t port_;
  int runs_ = 0;
  std::unique_ptr<peers::ChildProcess> process_;
};

// Runs one script of interface/e2e with node's test runner; its exit status and output.
std::pair<int, std::string> run_script(const std::string& script,
                                       const std::map<std::string, std::string>& env) {
  std::string command = "cd " QV_SOURCE_DIR "/interface && env";
  for (const auto& [k, v] : env) command += fmt::format(" {}='{}'", k, v);
  command += fmt::format(
      " timeout 600 node --test --test-reporter=spec --test-concurrency=1 "
      "e2e/{} 2>&1",
      script);
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::map<std::string, std::string> base_env(const Program& program, const peers::TempDir& dir) {
  return {{"QV_ADDRESS", program.address()},
          {"QV_ARTIFACTS", QV_BINARY_DIR "/interface-artifacts"},
          {"QV_EXPORT_DIR", dir.path().string()},
          {"HOME", dir.path().string()}};
}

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

// The screens arrive with the interface's catalogues; the bare scaffold has neither.
bool interface_has_screens() {
  for (const auto& [path, asset] : manifest::embedded_interface())
    if (path.starts_with("/locales/en-US/")) return true;
  return false;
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
