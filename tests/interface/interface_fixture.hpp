// What the interface's end-to-end tests share: the program started with --headless on a fixed
// port and token with its home in a temporary folder, and the scripts of interface/e2e run by
// node's test runner with the addresses in their environment.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "integration/peer_support.hpp"
#include "manifest/embedded_assets.hpp"

namespace quorvanta::interface_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "interface-test-token-0123456789abcdef";

// A script's environment: variable name to value.
using ScriptEnv = std::map<std::string, std::string>;

inline bool have_browser() {
  return fs::exists("/usr/bin/chromium");
}

// The program with --headless on a fixed port and token, its home in `home`; `extra` is added
// to its environment.
class Program {
 public:
  Program(const peers::TempDir& home, std::uint16_t port, ScriptEnv extra = {})
      : home_(home), port_(port), extra_(std::move(extra)) {
    start();
  }

  void start() {
    auto env = home_.home_env();
    env.insert(extra_.begin(), extra_.end());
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
  // SIGKILL: no orderly end, so only what the program wrote before stays; then a new start.
  void kill_and_start() {
    ::kill(process_->pid(), SIGKILL);
    process_->wait_exit(10s);
    process_.reset();
    start();
  }
  // The folder the program keeps its stores in.
  fs::path config_dir() const { return home_.path() / "home/.config/quorvanta"; }
  std::string address() const {
    return fmt::format("http://127.0.0.1:{}/?token={}", port_, kToken);
  }
  std::string log() const { return process_ ? process_->log_text() : std::string(); }
  // Waits for the program to end on its own; its exit status, or nothing at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    return process_->wait_exit(limit);
  }

 private:
  const peers::TempDir& home_;
  std::uint16_t port_;
  ScriptEnv extra_;
  int runs_ = 0;
  std::unique_ptr<peers::ChildProcess> process_;
};

// Runs one script of interface/e2e with node's test runner; its exit status and output.
inline std::pair<int, std::string> run_script(const std::string& script, const ScriptEnv& env) {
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

inline ScriptEnv base_env(const Program& program, const peers::TempDir& dir) {
  return {{"QV_ADDRESS", program.address()},
          {"QV_ARTIFACTS", QV_BINARY_DIR "/interface-artifacts"},
          {"QV_EXPORT_DIR", dir.path().string()},
          {"HOME", dir.path().string()}};
}

// How the scripts reach the fixture's influxd, as its admin; `database` is the one they work in.
inline void add_influx_env(ScriptEnv& env, const peers::Influxd& influx,
                           const std::string& database = {}) {
  env["QV_INFLUX_PORT"] = std::to_string(influx.port());
  env["QV_INFLUX_USER"] = "admin";
  env["QV_INFLUX_PASSWORD"] = peers::kInfluxAdminPassword;
  if (!database.empty()) env["QV_INFLUX_DATABASE"] = database;
}

// How the scripts reach the project's 2.x server: its port, token, organization and bucket.
inline void add_v2_env(ScriptEnv& env, const peers::FakeInflux& v2) {
  env["QV_V2_PORT"] = std::to_string(v2.port());
  env["QV_V2_TOKEN"] = peers::kFakeToken;
  env["QV_V2_ORG"] = peers::kFakeOrg;
  env["QV_V2_BUCKET"] = peers::kFakeBucket;
}

inline void add_iotdb_env(ScriptEnv& env, const peers::FakeIoTDB& iotdb) {
  env["QV_IOTDB_PORT"] = std::to_string(iotdb.port());
}

// Six points of "cpu" on three hosts (a east, b and c west), a minute apart.
inline void seed_three_hosts(const peers::Influxd& influx, const std::string& database) {
  influx.seed(database,
              "cpu,host=a,region=east usage=0.5 1700000000\n"
              "cpu,host=a,region=east usage=1 1700000060\n"
              "cpu,host=b,region=west usage=1.5 1700000000\n"
              "cpu,host=b,region=west usage=2 1700000060\n"
              "cpu,host=c,region=west usage=2.5 1700000000\n"
              "cpu,host=c,region=west usage=3 1700000060\n");
}

// Runs the script; a failure carries its output and the program's log.
inline ::testing::AssertionResult script_passes(const std::string& script, const ScriptEnv& env,
                                                const Program& program) {
  auto [rc, out] = run_script(script, env);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << script << " ended with " << rc << "\n"
                                       << out << "\n--- program ---\n"
                                       << program.log();
}

// The screens arrive with the interface's catalogues; the bare scaffold has neither.
inline bool interface_has_screens() {
  for (const auto& [path, asset] : manifest::embedded_interface())
    if (path.starts_with("/locales/en-US/")) return true;
  return false;
}

// What most scripts run against: influxd with authentication on and its database "e2e" seeded
// with `lines`, the project's 2.x and IoTDB servers where asked for, and the program; `env`
// tells the script where each is.
class ScriptPeers {
 public:
  struct Others {
    bool v2 = false;
    bool iotdb = false;
  };

  ScriptPeers(const std::string& lines, Others others) {
    influx.seed("e2e", lines);
    if (others.v2) v2 = std::make_unique<peers::FakeInflux>();
    if (others.iotdb) iotdb = std::make_unique<peers::FakeIoTDB>();
    program = std::make_unique<Program>(home, peers::free_loopback_port());
    env = base_env(*program, home);
    add_influx_env(env, influx, "e2e");
    if (v2) add_v2_env(env, *v2);
    if (iotdb) add_iotdb_env(env, *iotdb);
  }

  ::testing::AssertionResult run(const std::string& script) const {
    return script_passes(script, env, *program);
  }

  peers::Influxd influx{true};
  std::unique_ptr<peers::FakeInflux> v2;
  std::unique_ptr<peers::FakeIoTDB> iotdb;
  peers::TempDir home;
  std::unique_ptr<Program> program;
  ScriptEnv env;
};

}  // namespace quorvanta::interface_tests
