/*
 * Checks that settings records are saved as JSON, read back unchanged, and never left half
 * written. The fixture points the configuration folder into a scratch root and creates a
 * PersistenceManager there. Tests save and load a small record through it and inspect the files
 * directly. Failures are compared as a message with its cause, and log output as exact lines. The
 * last test kills forked writers at random moments and requires a complete record after each kill.
 */
#include "utils/persistence.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"

// A small record with the shapes the settings files use.
struct PersistenceTestRecord {
  std::string name;
  double ratio = 0;
  std::vector<std::string> tags;
  bool operator==(const PersistenceTestRecord&) const = default;
};
QV_JSON_RECORD(PersistenceTestRecord);

namespace {
using quorvanta::json::field;
// This table maps JSON member names to struct members. The exact text expected by the save test
// has them in this order, so reordering the entries can break that comparison.
constexpr auto kRecordFields = std::make_tuple(field("name", &PersistenceTestRecord::name),
                                               field("ratio", &PersistenceTestRecord::ratio),
                                               field("tags", &PersistenceTestRecord::tags));
}  // namespace

QV_JSON_RECORD_IMPL(PersistenceTestRecord, "PersistenceTestRecord", kRecordFields)

namespace quorvanta::utils {
namespace {

namespace fs = std::filesystem;
using Record = PersistenceTestRecord;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

// Quotes a path the way the error and log messages show it, without escaping anything inside.
std::string q(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

// The error a call raises, as "message | cause".
template <typename F>
std::string error_of(F&& f) {
  // Only PersistenceError is turned into text. Any other exception escapes and fails the test, so
  // a wrong exception type cannot pass as a message.
  try {
    f();
  } catch (const PersistenceError& e) {
    return std::string(e.what()) + (e.cause().empty() ? "" : " | " + e.cause());
  }
  return "<no error>";
}

// The temporary files of saves left in a folder.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (paths::is_temp_name(entry.path().filename().string()))
      out.push_back(entry.path().filename().string());
  return out;
}

class Persistence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable must be set before create(), which takes the folder from it. Nothing below the
    // root's "xdg" exists yet, so create() has to make the whole chain.
    TempHome::set("XDG_CONFIG_HOME", (env_.root() / "xdg" / "config").string());
    manager_ = std::make_unique<PersistenceManager>(PersistenceManager::create());
    dir_ = manager_->config_dir();
  }

  // Declared first and so destroyed last: the scratch folder and environment outlive the manager
  // that uses them.
  TempHome env_;
  std::unique_ptr<PersistenceManager> manager_;
  fs::path dir_;
  // The name needs both non-ASCII text and escaped quotes, and the whole number 25.0 must keep its
  // decimal point when saved.
  const Record sample_{"温度 \"内\"", 25.0, {"a", "b"}};
};

TEST_F(Persistence, CreateMakesThePrivateConfigFolder) {
  EXPECT_EQ(dir_, env_.root() / "xdg" / "config" / "quorvanta");
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(env_.root() / "xdg"), 0700u);
  EXPECT_EQ(PersistenceManager::create().config_dir(), dir_);  // existing folder accepted

  TempHome::unset("XDG_CONFIG_HOME");
  EXPECT_EQ(PersistenceManager::create().config_dir(), env_.home() / ".config" / "quorvanta");

  write_file(env_.root() / "blocker", "");
  // The base is now a regular file, so no folder can be created under it.
  TempHome::set("XDG_CONFIG_HOME", (env_.root() / "blocker").string());
  std::string error = error_of([] { PersistenceManager::create(); });
  // Only the part before the separator is fixed; the cause is system text, so the next check
  // merely requires that there is one.
  EXPECT_EQ(error.substr(0, error.find(" | ")), "创建配置目录失败");
  EXPECT_NE(error.find(" | "), std::string::npos) << "the system error is kept as cause";
}

TEST_F(Persistence, SaveWritesPrettyJsonAtomicallyAndReadsItBack) {
  manager_->write_json_file("user_preferences.json", sample_);
  const std::string text = read_file(dir_ / "user_preferences.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"温度 \\\"内\\\"\",\n"
            "  \"ratio\": 25.0,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(mode_of(dir_ / "user_preferences.json"), 0600u);
  EXPECT_EQ(manager_->read_json_file<Record>("user_preferences.json"), sample_);

  // A file that happens to carry the old temporary name is not touched; no temporary file of
  // the save remains.
  write_file(dir_ / "user_preferences.tmp", "a file of the user's");
  Record changed = sample_;
  changed.tags.clear();
  // The first save passed no mode and got 0600. This one replaces that file and must take the mode
  // given, not keep the old one.
  manager_->write_json_file("user_preferences.json", changed, 0644);
  EXPECT_EQ(manager_->read_json_file<Record>("user_preferences.json"), changed);
  EXPECT_EQ(mode_of(dir_ / "user_preferences.json"), 0644u);
  EXPECT_EQ(read_file(dir_ / "user_preferences.tmp"), "a file of the user's");
  EXPECT_TRUE(temporaries(dir_).empty());
}

TEST_F(Persistence, ReadErrors) {
  // The ratio is written as the integer 1, so the case that expects "ok" also shows that a
  // floating-point member accepts a whole number.
  const std::string good = R"({"name": "n", "ratio": 1, "tags": []})";
  struct Case {
    const char* what;
    std::string content;   // written to app_settings.json unless special
    std::string expected;  // start of "message | cause", or "ok"
  };
  const fs::path file = dir_ / "app_settings.json";
  // In the first bad text, C3 opens a two-byte sequence but 28 cannot continue it. In the second,
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. Both must fail as read
  // errors, before any parsing.
  const Case cases[] = {
      {"missing", "", "配置文件不存在: " + q(file)},
      {"dangling link", "",
       "读取配置文件失败: " + q(file) + " | not a regular file: a symbolic link"},
      {"folder", "", "读取配置文件失败: " + q(file) + " | not a regular file: a folder"},
      {"not utf-8", R"({"name": ")" + std::string("\xC3\x28") + R"(", "ratio": 1, "tags": []})",
       "读取配置文件失败: " + q(file) + " | stream did not contain valid UTF-8"},
      {"utf-16 surrogate",
       R"({"name": ")" + std::string("\xED\xA0\x80") + R"(", "ratio": 1, "tags": []})",
       "读取配置文件失败: " + q(file) + " | stream did not contain valid UTF-8"},
      {"trailing text", good + " x", "解析配置文件失败: " + q(file) + " | trailing characters"},
      {"second value", good + "\n{}", "解析配置文件失败: " + q(file) + " | trailing characters"},
      {"wrong type", R"({"name": 1, "ratio": 1, "tags": []})", "解析配置文件失败: " + q(file)},
      {"empty", "", "解析配置文件失败: " + q(file)},
      {"surrounding space", " \t\r\n" + good + " \n\n\t\r ", "ok"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Cases share one path, so whatever the previous one left, be it file, link or folder, is
    // cleared first. The error code overload keeps a missing file from throwing.
    fs::remove_all(file, ec);
    const std::string what = c.what;
    if (what == "dangling link")
      fs::create_symlink(dir_ / "nowhere.json", file);
    else if (what == "folder")
      fs::create_directories(file / "inside");
    else if (what != "missing")
      write_file(file, c.content);

    std::string got = error_of([&] { manager_->read_json_file<Record>("app_settings.json"); });
    if (c.expected == "ok") {
      EXPECT_EQ(got, "<no error>") << c.what;
    } else {
      // Only the start is compared, since some cases leave out the parser's own wording.
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
    }
  }
}

TEST_F(Persistence, FailedSavesLeaveTheTargetUnchanged) {
  const fs::path file = dir_ / "app_settings.json";
  manager_->write_json_file("app_settings.json", sample_);
  const std::string before = read_file(file);

  // The target is a non-empty folder: the rename fails and the temporary file goes.
  fs::create_directories(dir_ / "other.json" / "inside");
  std::string error = error_of([&] { manager_->write_json_file("other.json", sample_); });
  // The message names the target here, because the temporary file was already written when the
  // rename failed.
  EXPECT_EQ(error.substr(0, error.find(" | ")), "重命名配置文件失败: " + q(dir_ / "other.json"));
  EXPECT_TRUE(fs::is_directory(dir_ / "other.json" / "inside"));
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_EQ(read_file(file), before);

  // The configuration folder was replaced by a file: the message names the temporary file.
  fs::remove_all(dir_);
  write_file(dir_, "not a folder");
  error = error_of([&] { manager_->write_json_file("app_settings.json", sample_); });
  const std::string shown = error.substr(0, error.find(" | "));
  // The temporary name ends in parts that change with each save, so the expected text stops right
  // after ".tmp-".
  const std::string lead = "写入临时配置文件失败: \"" + (dir_ / ".app_settings.json.tmp-").string();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(shown.rfind(lead, 0), 0u) << shown;
  EXPECT_EQ(read_file(dir_), "not a folder");
}

TEST_F(Persistence, LogsUnderItsTarget) {
  using test_support::LogCapture;
  // The bare "off" silences every other target, so the exact list below cannot pick up unrelated
  // records.
  auto capture = LogCapture::install("Quorvanta::utils::persistence=debug,off",
                                     LogCapture::Form::LevelTargetMessage);
  // The fixture's manager was created before the capture was installed, so a second one is needed
  // to record the creation messages.
  auto manager = PersistenceManager::create();
  manager.write_json_file("app_settings.json", sample_);
  (void)manager.read_json_file<Record>("app_settings.json");
  log::reset();

  const std::string t = "Quorvanta::utils::persistence ";
  const std::string d = q(dir_);
  const std::string f = q(dir_ / "app_settings.json");
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{
                                  "DEBUG " + t + "配置目录: " + d,
                                  "INFO " + t + "持久化管理器初始化成功，配置目录: " + d,
                                  "DEBUG " + t + "写入配置文件: " + f,
                                  "INFO " + t + "配置文件写入成功: app_settings.json",
                                  "DEBUG " + t + "读取配置文件: " + f,
                                  "INFO " + t + "配置文件读取成功: app_settings.json",
                              }));
}

// A writer killed at any moment leaves the file holding one complete record.
TEST_F(Persistence, SaveSurvivesBeingKilled) {
  // The records differ in name, ratio and size, with 2000 * 40 = 80000 and 3000 * 30 = 90000 bytes
  // of tag text. A mixture of the two, or a file cut short, therefore equals neither.
  const Record a{"a", 1.0, std::vector<std::string>(2000, std::string(40, 'a'))};
  const Record b{"b", 2.5, std::vector<std::string>(3000, std::string(30, 'b'))};
  const auto started = std::chrono::steady_clock::now();
  // The quickest of a few saves: on a loaded machine one slow save would stretch every trial.
  long save_us = std::numeric_limits<long>::max();
  // These saves also put a complete record in place before the first kill, so a writer stopped
  // before finishing anything still leaves a readable file.
  for (int i = 0; i < 5; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    manager_->write_json_file("crash.json", a);
    save_us = std::min<long>(save_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - begun)
                                          .count());
  }

  // The writer reports each completed save on a pipe; the parent lets 0-2 saves complete and
  // then kills it somewhere within the next two save durations.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> saves_before(0, 2);
  // With a quickest save of 400 us, the delay is drawn from 0 to 900 us, so kills can land before,
  // during and after a save.
  std::uniform_int_distribution<long> delay_us(0, 2 * save_us + 100);
  // Up to 200 trials in 3 s, but at least 20 however loaded the machine is (within 120 s).
  const auto deadline = started + std::chrono::seconds(3);
  const auto hard_deadline = started + std::chrono::seconds(120);
  int trials = 0;
  bool saw_a = false, saw_b = false;
  // The time limit of 3 s applies only once 20 trials are done, while the limits of 200 trials and
  // 120 s always hold.
  auto more = [&] {
    auto now = std::chrono::steady_clock::now();
    return trials < 200 && now < hard_deadline && (now < deadline || trials < 20);
  };
  for (; more(); ++trials) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(done[0]);
      // Nothing may escape from the child: an exception that got out would carry on in a copy of
      // the test program. An error ends the loop, and the child then exits with status 1.
      try {
        for (unsigned i = 0;; ++i) {
          // Every writer starts with b and then alternates, so killing after zero, one or two
          // completed saves can leave either record.
          manager_->write_json_file("crash.json", i % 2 == 0 ? b : a);
          // The byte is sent only after the save has returned, so each byte the parent reads
          // stands for one completed save.
          if (::write(done[1], "x", 1) != 1) break;
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(done[1]);
    char byte;
    // A read returns 0 once the writer has exited, but only because the parent closed its own copy
    // of the write end; with that open it would wait forever. Zero bytes mark the writer as
    // failed.
    bool reported = true;
    for (int n = saves_before(rng); n > 0 && reported; --n)
      reported = ::read(done[0], &byte, 1) == 1;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting ensures that the writer is gone before the file is read, and frees its process id,
    // so the clean-up at the end can treat its files as stale.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(done[0]);
    ASSERT_TRUE(reported) << "writer failed after " << trials << " trials";
    // Death by signal is the expected end; a normal exit means that the writer hit an error before
    // the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own after " << trials << " trials";

    Record got;
    try {
      got = manager_->read_json_file<Record>("crash.json");
    } catch (const PersistenceError& e) {
      FAIL() << "trial " << trials << ": " << e.what() << " | " << e.cause();
    }
    // Either record is acceptable, since the kill may come just before or just after the rename;
    // anything else is a damaged file.
    ASSERT_TRUE(got == a || got == b) << "trial " << trials << ": name " << got.name;
    (got == a ? saw_a : saw_b) = true;
  }
  EXPECT_GE(trials, 20);
  // Seeing both records shows that the writers really replaced the file; if every kill came too
  // early, only a would ever be read.
  EXPECT_TRUE(saw_a && saw_b) << "only one record seen in " << trials << " trials";

  // What the killed writers left behind is removed by the next start's clean-up, and only that.
  write_file(dir_ / "crash.tmp", "a file of the user's");
  paths::remove_stale_temporaries(dir_);
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_EQ(read_file(dir_ / "crash.tmp"), "a file of the user's");
  // The clean-up must leave the saved record itself readable.
  EXPECT_NO_THROW(manager_->read_json_file<Record>("crash.json"));
}

}  // namespace
}  // namespace quorvanta::utils
