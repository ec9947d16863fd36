/*
 * Runs ConfigManager::create against real folders under /tmp. The fixture makes a fresh temporary
 * folder per test, and the tests put files or folders in it and compare the step named by the
 * error, or an empty string on success. A missing file is no error and gives the defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config_manager.hpp"

namespace quorvanta::config {
namespace {

namespace fs = std::filesystem;

struct ConfigFile : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // A writable array is needed because mkdtemp fills in the template in place.
    char tmpl[] = "/tmp/qv-config-XXXXXX";
    // The subfolder does not exist yet, so creating it is left to the manager.
    dir = fs::path(mkdtemp(tmpl)) / "quorvanta";
  }
  // Removing the parent also clears a plain file that a test put in place of dir.
  void TearDown() override { fs::remove_all(dir.parent_path()); }
  void write(const std::string& text) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(dir / "config.json", std::ios::binary) << text;
  }
  // "" when it reads, else the failed step.
  std::string outcome() {
    try {
      ConfigManager::create(dir);
      return "";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), "创建配置管理器失败");
      return e.step();
    }
  }
};

constexpr const char* kSettings =
    R"({"theme":"dark","language":"en-US","query_timeout":60,"max_query_history":50,)"
    R"("enable_logging":false,"log_level":"debug"})";

TEST_F(ConfigFile, FirstStartCreatesTheFolderButNoFile) {
  auto m = ConfigManager::create(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_EQ(m.config().version, "0.9.9");
  EXPECT_TRUE(m.config().connections.empty());
  EXPECT_EQ(m.config().settings.query_timeout, 30u);
}

TEST_F(ConfigFile, Outcomes) {
  // The lone byte 0xFF is not valid UTF-8 and fails the reading step, before any parsing.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(R"({"version":"1.0","connections":[],"settings":)") + kSettings + "}", ""},
      {std::string(R"({"extra":{"a":[1]},"version":"1.0","connections":[],"settings":)") +
           kSettings + "}",
       ""},
      {R"(["1.0",[],["dark","en-US",60,50,false,"debug"]])", ""},
      {R"(["1.0",[],["dark","en-US",60,50,false]])", "解析配置文件失败"},
      {R"({"version":"1.0","connections":[],"settings":{"theme":"dark","language":"en-US","query_timeout":60,"max_query_history":50,"enable_logging":false}})",
       "解析配置文件失败"},
      {R"({"version":"1.0","connections":[],"settings":{"theme":"dark","language":"en-US","query_timeout":-1,"max_query_history":50,"enable_logging":false,"log_level":"x"}})",
       "解析配置文件失败"},
      {"", "解析配置文件失败"},
      {std::string(R"({"version":"1.0","connections":[],"settings":)") + kSettings + "} x",
       "解析配置文件失败"},
      {"{\"version\":\"\xff\"}", "读取配置文件失败"},
  };
  // Each write truncates the file, so no case sees the text of the one before.
  for (const auto& [text, step] : cases) {
    write(text);
    EXPECT_EQ(outcome(), step) << text;
  }
  auto m = ConfigManager::create(dir / "missing");
  EXPECT_EQ(m.config().settings.theme, "light");
}

TEST_F(ConfigFile, FolderInPlaceOfTheFileOrTheFolder) {
  fs::create_directories(dir / "config.json");
  EXPECT_EQ(outcome(), "读取配置文件失败");
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  std::ofstream(dir) << "a file where the folder should be";
  EXPECT_EQ(outcome(), "创建配置目录失败");
  try {
    ConfigManager::create(std::nullopt);
    // Reached when create does not throw.
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.step(), "获取应用配置目录失败");
  }
}

}  // namespace
}  // namespace quorvanta::config
