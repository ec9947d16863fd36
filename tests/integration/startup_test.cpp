#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>

#include "integration/peer_support.hpp"
#include "utils/http_client.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using peers::ChildProcess;
using peers::TempDir;

constexpr const char* kToken = "startup-test-token-0123456789abcdef";

struct Started {
  TempDir home;
  std::uint16_t port = peers::free_loopback_port();
  std::unique_ptr<ChildProcess> process;

  void start(std::map<std::string, std::string> extra = {}) {
    auto env = home.home_env();
    env["QUORVANTA_BRIDGE_PORT"] = std::to_string(port);
    env["QUORVANTA_BRIDGE_TOKEN"] = kToken;
    // Keep the local servers off the fixed default ports.
    auto front = peers::free_loopback_port();
    auto video = peers::free_loopback_port();
    env["QUORVANTA_PORT_RANGE"] = std::to_string(front) + "-" + std::to_string(front);
    env["QUORVANTA_VIDEO_PORT_RANGE"] = std::to_string(video) + "-" + std::to_string(video);
    for (auto& [k, v] : extra) env[k] = v;
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{QV_BINARY_DIR "/quorvanta", "--headless"}, env,
        home / "output.txt");
    process->wait_for_port(port);
  }
  fs::path user() const { return home / "home"; }
  fs::path config() const { return user() / ".config/quorvanta"; }
  std::string backend_log() const {
    return peers::read_file(user() / ".local/share/quorvanta/logs/backend.log");
  }

  utils::HttpResponse call(const std::string& command, const std::string& args = "{}") {
    auto client = utils::build_plain_http_client(std::chrono::seconds(10));
    utils::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/ipc/" + command;
    r.headers = {{"Authorization", std::string("Bearer ") + kToken},
                 {"Content-Type", "application/json"}};
    r.body = args;
    return client.send(r);
  }

  int terminate() {
    ::kill(process->pid(), SIGTERM);
    auto status = process->wait_exit();
    return status.value_or(-1);
  }
};

TEST(Startup, FreshStartServesCommandsAndWritesNoSettingsFiles) {
  Started s;
  s.start();
  auto r = s.call("get_platform_info");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"os\":\"linux\""), std::string::npos);
  EXPECT_EQ(s.call("nope_nope_nope").status, 404);
  // The connection service is registered and nothing is saved yet.
  EXPECT_EQ(s.call("get_connections").body, "[]");

  std::string output = peers::read_file(s.home / "output.txt");
  EXPECT_EQ(output.rfind("Starting Quorvanta v0.9.9\n", 0), 0u) << output;
  EXPECT_NE(output.find("Quorvanta interface: http://127.0.0.1:" + std::to_string(s.port) +
                        "/?token=" + kToken + "\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(s.terminate(), 0);

  EXPECT_FALSE(fs::exists(s.config() / "app_settings.json"));
  EXPECT_FALSE(fs::exists(s.config() / "user_preferences.json"));
  EXPECT_FALSE(fs::exists(s.config() / "config.json"));
  EXPECT_TRUE(fs::exists(s.config() / "encryption.key"));
  EXPECT_EQ((fs::status(s.config()).permissions() & fs::perms::all), fs::perms::owner_all);
  std::string log = s.backend_log();
  EXPECT_EQ(log.rfind("\n" + std::string(80, '=') + "\n=== 后端日志会话开始 ===\n", 0), 0u);
  // The default filter keeps WARN and above: the set-up's INFO records are not written.
  EXPECT_EQ(log.find("Application setup completed"), std::string::npos);
}

TEST(Startup, UnusableSettingsFilesAreMovedAsideAndDefaultsUsed) {
  Started s;
  fs::create_directories(s.config());
  peers::write_file(s.config() / "app_settings.json", "{\"general\": not json");
  peers::write_file(s.config() / "user_preferences.json", "[]");
  s.start({{"QUORVANTA_LOG", "info"}});
  EXPECT_EQ(s.call("is_builtin_update_supported").body, "true");
  EXPECT_EQ(s.terminate(), 0);

  EXPECT_FALSE(fs::exists(s.config() / "app_settings.json"));
  EXPECT_FALSE(fs::exists(s.config() / "user_preferences.json"));
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(s.config())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("app_settings.json.corrupt-", 0) == 0) {
      ++moved;
      EXPECT_EQ(peers::read_file(entry.path()), "{\"general\": not json");
    }
    if (name.rfind("user_preferences.json.corrupt-", 0) == 0) ++moved;
  }
  EXPECT_EQ(moved, 2);
  std::string log = s.backend_log();
  static const std::regex warn(
      " WARN Quorvanta: src/app/setup\\.cpp:[0-9]+: 无法使用的配置文件已移至 ");
  EXPECT_TRUE(std::regex_search(log, warn)) << log;
  EXPECT_NE(log.find("INFO Quorvanta: src/app/setup.cpp"), std::string::npos);
  EXPECT_NE(log.find("Application setup completed"), std::string::npos);
}

TEST(Startup, AKeyFileThatCannotBeReadStopsStartup) {
  Started s;
  fs::create_directories(s.config() / "encryption.key");  // a folder where the key should be
  auto env = s.home.home_env();
  env["QUORVANTA_BRIDGE_PORT"] = std::to_string(s.port);
  ChildProcess p({QV_BINARY_DIR "/quorvanta", "--headless"}, env, s.home / "output.txt");
  auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  std::string output = peers::read_file(s.home / "output.txt");
  EXPECT_NE(output.find("Failed to create encryption service: 读取加密密钥文件失败"),
            std::string::npos)
      << output;
  EXPECT_TRUE(fs::is_directory(s.config() / "encryption.key"));
  EXPECT_NE(peers::read_file(s.user() / ".quorvanta_crash.log")
                .find("Quorvanta Application Crash Report"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvanta
