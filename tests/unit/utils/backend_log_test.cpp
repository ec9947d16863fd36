/*
 * Drives the backend logger and the crash hook against throwaway folders and checks what lands on
 * standard error, in backend.log and in the crash log. The logger tests run in process: they start
 * the logger on a folder, write or provoke records and read the file back. Logger and environment
 * are process-wide, so the fixture puts both back after each test. A fatal error would take the
 * test runner down with it, so that path runs in a forked child, and the parent reads the files it
 * left once it has ended.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/crash_report.hpp"
#include "utils/backend_log.hpp"
#include "utils/logger.hpp"

// The line pattern in the first test expects this target between the level and the source path.
QLOG_TARGET("Quorvanta::tests::backend_log");

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv-log-XXXXXX";
    // mkdtemp writes the final name into the array itself, so the template has to be a writable
    // array, not a pointer to a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

struct BackendLog : ::testing::Test {
  TempDir dir;
  // Runs before dir is destroyed, so the logger is reset while its folder still exists.
  void TearDown() override {
    log::reset();
    unsetenv(log::kFilterVariable);
  }
};

TEST_F(BackendLog, BannerAndDefaultFilter) {
  auto logs = dir.path / "data" / "logs";
  // The folder is made beforehand to hold a log of an earlier run, whose text must be gone after
  // the start.
  fs::create_directories(logs);
  { std::ofstream(logs / "backend.log") << "old run\n"; }
  unsetenv(log::kFilterVariable);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log::init_backend_logger(logs);
  std::string out = testing::internal::GetCapturedStderr();
  // Standard output is left to the interface line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_LT(out.find("已清除旧的后端日志"), out.find("✅ [Logger] 清除旧日志成功"));
  EXPECT_NE(out.find("🔍 [Logger] 生产模式：使用 WARN 级别（仅记录警告和错误）"), std::string::npos);

  // With the variable unset the level is WARN, so this record must not reach the file while the
  // next two may.
  QLOG_INFO("not written");
  QLOG_WARN("written {}", 42);
  QLOG_AT(log::Level::Warn, "second");
  std::string text = slurp(logs / "backend.log");
  // The fraction of a second may be absent or have 3, 6 or 9 digits; the offset is always written
  // as +00:00, not Z.
  static const std::regex banner(
      "^\n={80}\n=== 后端日志会话开始 ===\nSession ID: session-[0-9]+\n"
      "时间: "
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?"
      "\\+00:00\n"
      "版本: 0\\.9\\.9\n平台: linux [a-z0-9_]+\n={80}\n");
  EXPECT_TRUE(std::regex_search(text, banner)) << text;
  EXPECT_EQ(text.find("old run"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  static const std::regex line(
      "\n[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  WARN "
      "Quorvanta::tests::backend_log: tests/unit/utils/backend_log_test\\.cpp:[0-9]+: written "
      "42\n");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST_F(BackendLog, FilterVariable) {
  // The first two filters let INFO through. The third, with its two equals signs, ends in the same
  // WARN notice as no filter at all.
  const std::pair<const char*, bool> cases[] = {
      {"info", true}, {"Quorvanta=debug", true}, {"a=b=c", false}};
  for (const auto& [filter, info_written] : cases) {
    auto logs = dir.path / filter;
    setenv(log::kFilterVariable, filter, 1);
    testing::internal::CaptureStderr();
    log::init_backend_logger(logs);
    std::string out = testing::internal::GetCapturedStderr();
    std::string text = slurp(logs / "backend.log");
    // The folder and the log are the user's alone.
    EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(logs / "backend.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Both sides are booleans: the WARN notice must be missing exactly when the filter lets INFO
    // through.
    EXPECT_EQ(out.find("使用 WARN 级别") == std::string::npos, info_written) << filter;
    EXPECT_EQ(
        text.find("INFO Quorvanta::utils::logger: src/utils/backend_log.cpp:") != std::string::npos,
        info_written)
        << filter << text;
    EXPECT_EQ(text.find("📝 后端日志系统已启动 [生产环境]") != std::string::npos, info_written);
    // Each pass installs a logger on its own folder, so the previous one is taken down first.
    log::reset();
  }
}

// A plain file where the folder should be makes creation fail even for root, which a permission
// bit would not.
TEST_F(BackendLog, LogsFolderThatCannotBeCreated) {
  { std::ofstream(dir.path / "logs") << "a file in the way"; }
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  try {
    log::init_backend_logger(dir.path / "logs");
    FAIL();
  } catch (const std::runtime_error& e) {
    // Searching backwards from position 0 can match only there, so this tests that the message
    // starts with the text.
    EXPECT_EQ(std::string(e.what()).rfind("创建日志目录失败: ", 0), 0u) << e.what();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("❌ [Logger] 创建日志目录失败: "),
            std::string::npos);
  EXPECT_THROW(log::init_backend_logger(std::nullopt), std::runtime_error);
}

TEST(CrashReport, FatalErrorWritesAllThreePlaces) {
  TempDir dir;
  auto err_file = dir.path / "stderr.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = std::freopen(err_file.c_str(), "w", stderr);
    // A normal exit, so the parent's WIFSIGNALED check fails instead of reading a missing report.
    if (!f) _exit(3);
    std::freopen("/dev/null", "w", stdout);
    // The parent looks for .quorvanta_crash.log in the temporary folder, so home has to point
    // there before the hook runs.
    setenv("HOME", dir.path.c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv(log::kFilterVariable);
    app::install_crash_hook();
    log::init_backend_logger(dir.path / "logs");
    QV_FATAL("索引越界");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  std::string err = slurp(err_file);
  static const std::regex report(
      "Quorvanta Application Crash Report\nVersion: 0\\.9\\.9\nPlatform: linux\nArchitecture: "
      "[a-z0-9_]+\nLocation: tests/unit/utils/backend_log_test\\.cpp:[0-9]+:[0-9]+\nError: "
      "thread failed at tests/unit/utils/backend_log_test\\.cpp:[0-9]+:[0-9]+:\n索引越界\n\n"
      "Please report this issue at: https://quorvanta\\.example/issues\n");
  EXPECT_TRUE(std::regex_search(err, report)) << err;

  std::string crash_log = slurp(dir.path / ".quorvanta_crash.log");
  // [^]* matches line breaks too, which a dot would not; the anchors make the log hold this one
  // entry from start to end.
  static const std::regex entry(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\nQuorvanta Application Crash "
      "Report\n[^]*\n={80}\n$");
  EXPECT_TRUE(std::regex_search(crash_log, entry)) << crash_log;
  EXPECT_EQ(fs::status(dir.path / ".quorvanta_crash.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(
      slurp(dir.path / "logs" / "backend.log").find("ERROR Quorvanta: src/app/crash_report.cpp:"),
      std::string::npos);
  EXPECT_NE(slurp(dir.path / "logs" / "backend.log")
                .find("Application panic: Quorvanta Application Crash Report"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvanta
