/*
 * Tests commands end to end: a JSON call goes through a real dispatcher, and the checks look at
 * the reply, the files left on disk, the headless shell's records and the captured log lines. A
 * shared fixture builds a temporary home, runtime, services and shell afresh for each test, and
 * its helpers turn a reply into a parsed value or an error text. Its set-up registers the services
 * and installs the log capture before it builds the dispatcher, and its tear-down stops the
 * runtime while those objects still exist. Several tests rely on Linux features such as /proc,
 * FIFOs and tmpfs mounts.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "../utils/temp_home.hpp"
#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "models/settings.hpp"
#include "models/system_info.hpp"
#include "services/monitoring/system_sampler.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "utils/backend_log.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/paths_guard.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::tests::system_commands");

namespace quorvanta::app {
namespace {

using test_support::LogCapture;

namespace bj = boost::json;
namespace fs = std::filesystem;
using test_support::TempHome;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// catches a missing file. A comparison with an empty string would not.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The age counts back from now, so a negative one dates the file in the future: -3600 s gives a
// time one hour ahead.
void set_age(const fs::path& p, std::chrono::seconds age) {
  auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(p, when);
}

// Members are destroyed in reverse order of declaration, which matters here: the dispatcher goes
// before the shell, services and runtime it works with, and the temporary home goes last.
struct SystemCommands : ::testing::Test {
  TempHome home;
  base::Runtime runtime{1, 8};
  ServiceRegistry services;
  shell::HeadlessShell shell;
  std::shared_ptr<SettingsStorage> settings =
      std::make_shared<SettingsStorage>(models::default_app_settings());
  // LevelMessage lines have the form "INFO text", and the capture->has() checks below are written
  // to match that.
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelMessage);
  std::unique_ptr<Dispatcher> dispatcher;
  // Guards events: the shell's listener appends under this lock, and a test has to take it before
  // reading.
  std::mutex events_mutex;
  // One entry per shell event, as "name|payload", so a single prefix comparison covers the event's
  // name and the start of its JSON.
  std::vector<std::string> events;
  // The data folder as resolved in SetUp. The commands ending in _env take paths relative to it.
  fs::path data;

  void SetUp() override {
    services.add(settings);
    services.add(std::make_shared<ShellAccess>(ShellAccess{shell, {}}));
    // The runtime is a member of the fixture, so this shared_ptr gets a deleter that does nothing.
    // A default deleter would try to free an object that was not made with new.
    services.alias(std::shared_ptr<base::Runtime>(&runtime, [](base::Runtime*) {}));
    services.alias(std::make_shared<services::monitoring::LocalSampler>());
    // The listener's first argument is dropped; tests compare just the event name and its payload.
    shell.add_event_listener([this](std::string_view, std::string_view e, std::string_view p) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::string(e) + "|" + std::string(p));
    });
    // The filter lets debug and higher levels through, so the INFO lines that tests look for reach
    // the capture.
    log::install(*log::Filter::parse("debug"), capture);
    dispatcher = std::make_unique<Dispatcher>(commands::command_table(), services, runtime);
    data = *paths::data_dir();
    // Tests place files and links straight into this folder before any command has run, so it has
    // to exist up front.
    fs::create_directories(data);
  }
  void TearDown() override {
    // Members are destroyed after TearDown returns, so the runtime stops here while the
    // dispatcher, services and shell are still alive for work in progress.
    runtime.shutdown();
    log::reset();
  }

  // Returns the raw reply and expects nothing of it, for tests that accept either outcome or
  // search the JSON text itself.
  Reply call(const std::string& name, const bj::value& args = bj::object{}) {
    return test_support::call_command(*dispatcher, name, args);
  }
  // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that yields a
  // value. A failed call comes back as null, so a later is_null() check would still pass; it is
  // the expectation in here that fails the test.
  bj::value ok(const std::string& name, const bj::value& args = bj::object{}) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << json::write_value(args) << ": " << r.json;
    return r.ok ? json::parse_value(r.json) : bj::value();
  }
  // An error reply is a JSON string, and as_string() throws on any other kind. If the command
  // succeeds against expectation, the result is empty and the test is already marked as failed.
  std::string err(const std::string& name, const bj::value& args = bj::object{}) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << json::write_value(args) << ": " << r.json;
    return r.ok ? std::string() : std::string(json::parse_value(r.json).as_string());
  }
};

// ---- files ------------------------------------------------------------------------------

TEST_F(SystemCommands, EnvironmentPathsStayInsideTheDataFolder) {
  // data/out looks like a subfolder but leads to a folder beside it. "out/linked.txt" has no ".."
  // in it, so a check of the text alone would let it through; the link has to be resolved.
  fs::create_directories(home.root() / "outside");
  fs::create_directory_symlink(home.root() / "outside", data / "out");
  struct Case {
    std::string path;
    bool allowed;
  };
  // "notes/a.txt" also needs its missing parent folder created by the write.
  // "notes/../../escape.txt" steps into notes and then up twice, so it names the same place as
  // "../escape.txt", one level above the data folder.
  for (const auto& c : std::vector<Case>{{"notes/a.txt", true},
                                         {"b.txt", true},
                                         {(home.root() / "abs.txt").string(), false},
                                         {"../escape.txt", false},
                                         {"notes/../../escape.txt", false},
                                         {"out/linked.txt", false}}) {
    SCOPED_TRACE(c.path);
    auto r = call("write_file_env", bj::object{{"path", c.path}, {"content", "x"}});
    EXPECT_EQ(r.ok, c.allowed) << r.json;
    if (!c.allowed) {
      EXPECT_NE(r.json.find("路径不在允许的目录内"), std::string::npos) << r.json;
      EXPECT_FALSE(call("read_file_env", bj::object{{"path", c.path}}).ok);
      // For a refused path this command still succeeds and answers false, whereas the read and the
      // write reply with an error.
      EXPECT_EQ(ok("file_exists_env", bj::object{{"path", c.path}}), bj::value(false));
    } else {
      EXPECT_EQ(ok("read_file_env", bj::object{{"path", c.path}}), bj::value("x"));
    }
  }
  // These are the real places the refused writes would have landed. An error reply alone would not
  // show that nothing was created before the refusal.
  EXPECT_FALSE(fs::exists(home.root() / "outside" / "linked.txt"));
  EXPECT_FALSE(fs::exists(data.parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(home.root() / "abs.txt"));
}

// The link has a harmless name and lies outside the config folder, so the refusal cannot rest on
// the file name given. It has to hold for what the path leads to.
TEST_F(SystemCommands, SecretFilesOfTheCoreAreRefused) {
  fs::path config = *paths::config_dir();
  fs::create_directories(config);
  test_support::write_file(config / "connections.json", "[]");
  test_support::write_file(config / "encryption.key", "secret");
  fs::create_symlink(config / "encryption.key", home.root() / "alias");
  for (const fs::path& p :
       {config / "connections.json", config / "encryption.key", home.root() / "alias"}) {
    SCOPED_TRACE(p.string());
    EXPECT_NE(err("read_file", bj::object{{"path", p.string()}}).find("密钥文件"),
              std::string::npos);
    EXPECT_FALSE(call("write_file", bj::object{{"path", p.string()}, {"content", "{}"}}).ok);
    EXPECT_FALSE(call("delete_file", bj::object{{"path", p.string()}}).ok);
  }
  // Unchanged content shows that the refused write did not truncate the file first and that the
  // refused delete left it in place.
  EXPECT_EQ(slurp(config / "connections.json"), "[]");
  EXPECT_EQ(slurp(config / "encryption.key"), "secret");
}

// What the read and copy commands refuse, whatever name leads to it: the secret files by
// device and inode, this process's own /proc entries, anything but a regular file, a file
// beyond the channel's limit, and a path that U+0000 would cut short.
TEST_F(SystemCommands, ReadsTouchOnlyRegularFilesThatAreNotTheCoreOwn) {
  fs::path config = *paths::config_dir();
  fs::create_directories(config);
  test_support::write_file(config / "connections.json", "[]");
  test_support::write_file(config / "encryption.key", "secret");
  // A hard link has no target to resolve: its own path is a perfectly ordinary one. Comparing the
  // file's identity is what still reveals the secret behind it.
  fs::create_hard_link(config / "connections.json", data / "hard.json");
  fs::create_hard_link(config / "encryption.key", home.root() / "hard.key");
  fs::create_symlink(config / "encryption.key", data / "soft.key");
  // Opening a FIFO for reading in blocking mode waits until a writer appears, and none does here.
  // A command that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
  test_support::write_file(home.root() / "outside.txt", "outside");
  test_support::write_file(data / "inside.txt", "inside");
  { std::ofstream big(data / "big.bin"); }
  // One byte past the limit, the smallest size that has to be refused. Growing the file this way
  // leaves a hole, so it takes up almost no disk space.
  fs::resize_file(data / "big.bin", paths::kReadLimit + 1);  // sparse
  const std::string pid = std::to_string(::getpid());
  // Linux file systems commonly limit a name to 255 bytes, so 300 gives ENAMETOOLONG, which is
  // error 36.
  const std::string long_name(300, 'n');

  struct Case {
    std::string command;
    std::string path;
    std::string refusal;  // a part of the error text; empty: read succeeds
  };
  // The part before the U+0000 names an existing, readable file. A C call would stop there and
  // read outside.txt, although the caller passed a longer path.
  const std::string nul_path =
      (home.root() / "outside.txt").string() + std::string(1, '\0') + "ignored";
  // The path through /proc/self/root comes back to the key file and must be refused as a secret,
  // not as a /proc entry. The length 15 counts "inside.txt" (10), the U+0000 (1) and ".bak" (4);
  // without it the string would end at the zero.
  for (const auto& c : std::vector<Case>{
           {"read_file", (data / "inside.txt").string(), ""},
           {"read_file_env", "inside.txt", ""},
           {"read_file", (data / "hard.json").string(), "密钥文件"},
           {"read_file", (home.root() / "hard.key").string(), "密钥文件"},
           {"read_file_env", "hard.json", "密钥文件"},
           {"read_file", (data / "soft.key").string(), "密钥文件"},
           {"read_file", "/proc/self/root" + (config / "encryption.key").string(), "密钥文件"},
           {"read_file", "/proc/self/environ", "/proc"},
           {"read_file", "/proc/thread-self/environ", "/proc"},
           {"read_file", "/proc/" + pid + "/environ", "/proc"},
           {"read_file", "/proc/" + pid + "/task/" + pid + "/cmdline", "/proc"},
           {"read_file", "/proc/self/fd/0", ""},
           {"read_file", (data / "pipe").string(), "不是普通文件"},
           {"read_file_env", "pipe", "不是普通文件"},
           {"read_file", "/dev/zero", "不是普通文件"},
           {"read_file", (data / "big.bin").string(), "文件过大"},
           {"read_file", nul_path, "U+0000"},
           {"read_file_env", std::string("inside.txt\0.bak", 15), "U+0000"},
           {"read_file", (data / long_name).string(), "os error 36"},
       }) {
    SCOPED_TRACE(c.command + " " + text::to_lossy_utf8(c.path));
    auto r = call(c.command, bj::object{{"path", c.path}});
    if (c.refusal.empty()) {
      // A regular file is read; fd 0 of a test may be anything but a secret.
      if (c.path != "/proc/self/fd/0") {
        EXPECT_TRUE(r.ok) << r.json;
      }
      if (r.ok) {
        EXPECT_EQ(r.json.find("secret"), std::string::npos);
      }
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.json.find(c.refusal), std::string::npos) << r.json;
      // The refusal must explain itself without this text, which would be a sign that content of
      // the process had slipped into the message.
      EXPECT_EQ(r.json.find("QUORVANTA_"), std::string::npos);
    }
  }
  // A process this one started inherits its environment: its /proc entries are refused too.
  pid_t child = ::fork();
  // Asserted before the child is used: kill() with a pid of -1 would signal every process the test
  // is permitted to signal.
  ASSERT_GE(child, 0);
  // The parent has other threads and fork copies just the calling one, so the child keeps to
  // async-signal-safe calls. Leaving with _exit stops it from running on through the test and
  // destroying the fixture a second time.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The read has to happen while the child lives, since its /proc entry vanishes once it is
  // reaped. The reply is checked after the clean-up, so the process is gone whatever the outcome.
  auto r = call("read_file", bj::object{{"path", "/proc/" + std::to_string(child) + "/environ"}});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(r.json.find("/proc"), std::string::npos) << r.json;
  // The refusal covers this process and those it started, not the whole of /proc: the command line
  // of process 1 can still be read.
  EXPECT_TRUE(ok("read_file", bj::object{{"path", "/proc/1/cmdline"}}).is_string());

  // A copy through the font import meets the same guard.
  fs::create_hard_link(config / "encryption.key", home.root() / "key.ttf");
  // The .ttf name alone does not get the key copied. The import as a whole still succeeds as a
  // command and reports zero imported files.
  auto fonts = ok("import_custom_fonts",
                  bj::object{{"fontPaths", bj::array{(home.root() / "key.ttf").string()}}});
  EXPECT_EQ(fonts.at("success"), bj::value(0));
  EXPECT_FALSE(fs::exists(data / "custom_fonts" / "key.ttf"));
  EXPECT_EQ(slurp(config / "encryption.key"), "secret");
}

// The commands that write, remove or test a path act on the entry named, never on another.
TEST_F(SystemCommands, WritesAndDeletesTouchOnlyTheEntryNamed) {
  fs::path config = *paths::config_dir();
  fs::create_directories(config);
  test_support::write_file(config / "connections.json", "[]");
  test_support::write_file(data / "target.txt", "target");
  test_support::write_file(data / "report.csv", "report");
  test_support::write_file(data / "keep.txt", "keep");
  fs::create_symlink(data / "target.txt", data / "link.txt");
  // This link and the FIFO below lie outside the data folder, so the listing at the end of the
  // test holds just the plain files and the link.
  fs::create_hard_link(config / "connections.json", home.root() / "hard.json");
  ASSERT_EQ(::mkfifo((home.root() / "pipe").c_str(), 0600), 0);
  const std::string pipe = (home.root() / "pipe").string();
  const std::string long_name(300, 'n');

  // delete_file_env on a link removes the link and leaves its target.
  EXPECT_EQ(ok("delete_file_env", bj::object{{"path", "link.txt"}}), bj::value(true));
  // symlink_status looks at the entry itself, where exists() would follow a link to its target.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(data / "link.txt")));
  EXPECT_EQ(slurp(data / "target.txt"), "target");
  // write_file_env through a link keeps the link and writes its target inside the folder.
  fs::create_symlink(data / "target.txt", data / "link.txt");
  ok("write_file_env", bj::object{{"path", "link.txt"}, {"content", "new"}});
  // Renaming a finished file over link.txt would leave a regular file in its place. The link
  // survives if the write works on the resolved target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data / "link.txt")));
  EXPECT_EQ(slurp(data / "target.txt"), "new");

  // The refusal is a part of the expected error text; each case here must fail.
  struct Case {
    std::string command;
    bj::object args;
    std::string refusal;
  };
  // Joins two parts around a U+0000. In most cases the first part names an existing file, so a
  // path cut short there would hit report.csv or keep.txt.
  const auto nul = [](std::string a, std::string b) { return a + std::string(1, '\0') + b; };
  // The S3 and export cases name a connection "c" that the fixture does not set up. Since the
  // expected error is about the path, the path has to be judged before the connection is looked
  // up. The upload cases guard the reading direction: a secret or a device must not be sent out.
  for (const auto& c : std::vector<Case>{
           {"delete_file", {{"path", nul((data / "report.csv").string(), ".bak")}}, "U+0000"},
           {"delete_file_env", {{"path", nul("report.csv", ".bak")}}, "U+0000"},
           {"write_file",
            {{"path", nul((data / "keep.txt").string(), ".new")}, {"content", "x"}},
            "U+0000"},
           {"write_file_env", {{"path", nul("keep.txt", ".new")}, {"content", "x"}}, "U+0000"},
           {"write_binary_file",
            {{"path", nul((data / "keep.txt").string(), ".new")}, {"data", "eA=="}},
            "U+0000"},
           {"create_dir", {{"path", nul((data / "keep.txt").string(), "/d")}}, "U+0000"},
           {"create_dir_env", {{"path", nul("keep.txt", "/d")}}, "U+0000"},
           {"file_exists", {{"path", nul((data / "keep.txt").string(), ".x")}}, "U+0000"},
           {"file_exists_env", {{"path", nul("keep.txt", ".x")}}, "U+0000"},
           {"get_file_info", {{"path", nul((data / "keep.txt").string(), ".x")}}, "U+0000"},
           {"get_file_info_env", {{"path", nul("keep.txt", ".x")}}, "U+0000"},
           {"delete_log_file", {{"path", nul("backend.log", ".1")}}, "U+0000"},
           {"write_file",
            {{"path", (home.root() / "hard.json").string()}, {"content", "{}"}},
            "密钥文件"},
           {"s3_download_file",
            {{"connectionId", "c"},
             {"bucket", "b"},
             {"key", "k"},
             {"savePath", (config / "connections.json").string()}},
            "密钥文件"},
           {"export_table_data",
            {{"connectionId", "c"},
             {"database", "d"},
             {"table", "t"},
             {"format", "csv"},
             {"filePath", (home.root() / "hard.json").string()}},
            "密钥文件"},
           {"write_file", {{"path", pipe}, {"content", "x"}}, "不是普通文件"},
           {"write_binary_file", {{"path", pipe}, {"data", "eA=="}}, "不是普通文件"},
           {"s3_download_file",
            {{"connectionId", "c"}, {"bucket", "b"}, {"key", "k"}, {"savePath", pipe}},
            "不是普通文件"},
           {"export_table_data",
            {{"connectionId", "c"},
             {"database", "d"},
             {"table", "t"},
             {"format", "csv"},
             {"filePath", pipe}},
            "创建文件失败: 不是普通文件"},
           {"s3_upload_file",
            {{"connectionId", "c"},
             {"bucket", "b"},
             {"key", "k"},
             {"filePath", nul((data / "keep.txt").string(), ".x")}},
            "U+0000"},
           {"s3_upload_file",
            {{"connectionId", "c"},
             {"bucket", "b"},
             {"key", "k"},
             {"filePath", (home.root() / "hard.json").string()}},
            "密钥文件"},
           {"s3_upload_file",
            {{"connectionId", "c"}, {"bucket", "b"}, {"key", "k"}, {"filePath", "/dev/zero"}},
            "不是普通文件"},
           {"write_file", {{"path", (data / long_name).string()}, {"content", "x"}}, "os error 36"},
           {"write_file_env", {{"path", long_name}, {"content", "x"}}, "失败: "},
           {"delete_file_env", {{"path", long_name}}, "失败: "},
       }) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find(c.refusal), std::string::npos) << r.json;
  }
  // Read back after the whole table has run, so damage done by any one of the cases shows here.
  EXPECT_EQ(slurp(data / "report.csv"), "report");
  EXPECT_EQ(slurp(data / "keep.txt"), "keep");
  EXPECT_EQ(slurp(config / "connections.json"), "[]");
  EXPECT_EQ(slurp(home.root() / "hard.json"), "[]");
  // A write that put a new file in place of the old entry would have turned the FIFO into a
  // regular file.
  EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
  // The exact listing shows that no temporary file and no entry with a shortened name was left
  // behind. Directory order is unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "link.txt", "report.csv", "target.txt"}));
}

TEST_F(SystemCommands, PlainFileCommands) {
  fs::path dir = home.root() / "plain";
  // Neither "one" nor "two" exists yet; the first write has to create the parent folders.
  fs::path file = dir / "one" / "two" / "f.txt";
  EXPECT_TRUE(
      ok("write_file", bj::object{{"path", file.string()}, {"content", "long content"}}).is_null());
  // The second content is shorter, 5 bytes after 12, so an overwrite that did not cut the file
  // would leave a tail of the first.
  ok("write_file", bj::object{{"path", file.string()}, {"content", "short"}});
  EXPECT_EQ(slurp(file), "short");
  EXPECT_EQ(ok("read_file", bj::object{{"path", file.string()}}), bj::value("short"));
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);

  fs::path bin = dir / "b.bin";
  ok("write_binary_file", bj::object{{"path", bin.string()}, {"data", "AAEC/w=="}});
  // The bytes start with a zero, so the expected string needs its length of 4; otherwise it would
  // be empty.
  EXPECT_EQ(slurp(bin), std::string("\x00\x01\x02\xff", 4));
  fs::path bad = dir / "bad.bin";
  // The same data without its "==" padding is refused. rfind with position 0 tests for a prefix,
  // as the rest of the message is left open. The data has to be decoded before the file is
  // created, since no file may remain.
  EXPECT_EQ(err("write_binary_file", bj::object{{"path", bad.string()}, {"data", "AAEC/w"}})
                .rfind("数据格式错误: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(bad));
  // The byte 0xFF cannot occur in UTF-8, so the file just written cannot be returned as text.
  EXPECT_EQ(err("read_file", bj::object{{"path", bin.string()}}),
            "读取文件失败: stream did not contain valid UTF-8");

  // Creating a folder that already exists succeeds, while a regular file at that path is an error.
  EXPECT_TRUE(ok("create_dir", bj::object{{"path", dir.string()}}).is_null());
  EXPECT_EQ(err("create_dir", bj::object{{"path", bin.string()}}).rfind("创建目录失败: ", 0), 0u);
  fs::path gone = dir / "gone.txt";
  EXPECT_EQ(err("delete_file", bj::object{{"path", gone.string()}}),
            "文件不存在: " + gone.string());
  // delete_file does not remove folders.
  EXPECT_EQ(err("delete_file", bj::object{{"path", dir.string()}}).rfind("删除文件失败: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir));

  // The link exists but its target does not. file_exists follows links and therefore answers
  // false.
  fs::create_symlink(gone, dir / "dangling");
  EXPECT_EQ(ok("file_exists", bj::object{{"path", (dir / "dangling").string()}}), bj::value(false));
  fs::create_symlink(file, dir / "link");
  auto info = ok("get_file_info", bj::object{{"path", (dir / "link").string()}}).as_object();
  EXPECT_EQ(info.at("is_file"), bj::value(true));
  // 5 is the length of "short", the target's content, which shows that the information is that of
  // the file behind the link.
  EXPECT_EQ(info.at("size"), bj::value(5u));
  EXPECT_NE(std::string(info.at("modified").as_string()).find("+00:00"), std::string::npos);
  // Unlike the information above, a delete acts on the link itself, so the file it leads to stays.
  ok("delete_file", bj::object{{"path", (dir / "link").string()}});
  EXPECT_TRUE(fs::exists(file));
  auto folder = ok("get_file_info", bj::object{{"path", dir.string()}}).as_object();
  EXPECT_EQ(folder.at("is_dir"), bj::value(true));
  EXPECT_EQ(folder.at("is_file"), bj::value(false));

  // The _env variant passes on the system's message, while delete_file has a wording of its own
  // that names the path.
  EXPECT_EQ(err("delete_file_env", bj::object{{"path", "missing.txt"}}),
            "删除文件失败: No such file or directory (os error 2)");
  // A missing file is not an error for this command: it answers with a size of 0 and is_file
  // false.
  auto def = ok("get_file_info_env", bj::object{{"path", "missing.txt"}}).as_object();
  EXPECT_EQ(def.at("size"), bj::value(0u));
  EXPECT_EQ(def.at("is_file"), bj::value(false));
  EXPECT_EQ(ok("get_downloads_dir"), bj::value((home.home() / "Downloads").string()));
}

// Needs the right to mount and is skipped without it. The small file system makes the disk run
// full in the middle of a write, after a first write has put good content in place.
TEST_F(SystemCommands, AFailedWriteOnAFullDiskKeepsTheOldContent) {
  // Mounted below the data folder so that an _env path can reach it.
  fs::path mount_point = data / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // The destructor also runs when an ASSERT leaves the test early, and it runs before the fixture
  // removes its home. MNT_DETACH takes the mount out of the tree even if something still uses it.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  ok("write_file_env", bj::object{{"path", "small/keep.txt"}, {"content", "old content"}});
  // 200 KiB cannot fit into the 64 KiB file system, so the write fails for lack of space.
  auto r = call("write_file_env",
                bj::object{{"path", "small/keep.txt"}, {"content", std::string(200 * 1024, 'x')}});
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.json.find("写入文件失败: No space left on device"), std::string::npos) << r.json;
  // The old text can survive only if the new content goes elsewhere first and takes the file's
  // place once complete.
  EXPECT_EQ(slurp(mount_point / "keep.txt"), "old content");
  // The one entry left is keep.txt, so the partly written file was removed after the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(mount_point), {}), 1);
}

// ---- logs -------------------------------------------------------------------------------

TEST_F(SystemCommands, LogFilesAreListedDeletedAndPruned) {
  fs::path logs = data / "logs";
  // Without a log folder, listing and pruning give empty results rather than errors, and neither
  // creates the folder.
  EXPECT_EQ(ok("list_log_files"), bj::array{});
  EXPECT_EQ(ok("cleanup_old_log_files", bj::object{{"keepCount", 1}}), bj::value(0));
  EXPECT_FALSE(fs::exists(logs));
  // A folder whose name ends in .log must not be listed as a log file.
  fs::create_directories(logs / "d.log");
  // Just a.log qualifies: the extension is compared case-sensitively, and the name ".log" counts
  // as a stem without an extension.
  for (auto name : {"a.log", "b.LOG", "c.txt", ".log"}) test_support::write_file(logs / name, "x");
  auto list = ok("list_log_files").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), bj::value("a.log"));

  EXPECT_EQ(err("delete_log_file", bj::object{{"path", "notes"}}), "文件没有扩展名");
  // b.LOG lies in the right folder, so it is its extension that gets it refused. The next case is
  // the reverse, a proper extension in the wrong folder.
  EXPECT_EQ(err("delete_log_file", bj::object{{"path", (logs / "b.LOG").string()}}),
            "只能删除 .log 文件");
  fs::path outside = home.root() / "other.log";
  test_support::write_file(outside, "keep");
  EXPECT_NE(err("delete_log_file", bj::object{{"path", outside.string()}}).find("日志目录"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(outside));

  for (int i = 0; i < 5; ++i) {
    fs::path p = logs / ("f" + std::to_string(i) + ".log");
    test_support::write_file(p, "x");
    // f0 is 10 hours old and f4 is 14, so a higher number means an older file and the order does
    // not depend on creation times.
    set_age(p, std::chrono::hours(10 + i));
  }
  set_age(logs / "a.log", std::chrono::hours(100));
  test_support::write_file(logs / "backend.log", "current session\n");
  // Seven files count: backend.log, f0 to f4 and a.log. The three newest are backend.log, f0 and
  // f1, so f2, f3, f4 and a.log go, which makes 4.
  EXPECT_EQ(ok("cleanup_old_log_files", bj::object{{"keepCount", 3}}), bj::value(4));
  for (auto name : {"backend.log", "f0.log", "f1.log"}) EXPECT_TRUE(fs::exists(logs / name));
  for (auto name : {"f2.log", "f3.log", "f4.log", "a.log"}) EXPECT_FALSE(fs::exists(logs / name));
  // The open backend log is emptied in place, never unlinked.
  EXPECT_EQ(ok("cleanup_old_log_files", bj::object{{"keepCount", 0}}), bj::value(3));
  EXPECT_TRUE(fs::exists(logs / "backend.log"));
  EXPECT_EQ(fs::file_size(logs / "backend.log"), 0u);
  // A negative count is refused rather than taken as zero or as a huge unsigned number.
  EXPECT_FALSE(call("cleanup_old_log_files", bj::object{{"keepCount", -1}}).ok);
}

TEST_F(SystemCommands, RecordsWrittenAfterAClearAreReadable) {
  fs::path logs = data / "logs";
  log::init_backend_logger(logs);
  std::atomic<bool> stop{false};
  // Keeps logging while the file is being cleared, so the two can overlap. The bound of 2000 ends
  // the loop even without the stop flag.
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) QLOG_WARN("背景记录 {}", i);
  });
  EXPECT_TRUE(ok("clear_backend_logs").is_null());
  stop = true;
  // The writer is joined before the last record is logged, so that record is certain to come after
  // the clear and after the background ones.
  writer.join();
  QLOG_WARN("清空之后的记录");
  auto text = ok("read_backend_logs");
  ASSERT_TRUE(text.is_string());
  std::string content(text.as_string());
  EXPECT_NE(content.find("清空之后的记录"), std::string::npos);
  // If the file were cut while the writer kept its old offset, the next record would land far past
  // the end and the gap would read as zero bytes.
  EXPECT_EQ(content.find('\0'), std::string::npos);
  EXPECT_EQ(ok("get_backend_log_path"), bj::value((logs / "backend.log").string()));
  log::reset();
}

// ---- fonts ------------------------------------------------------------------------------

TEST_F(SystemCommands, FontsAreImportedListedAndDeleted) {
  fs::path src = home.root() / "src";
  // A folder with a font extension, to check that the name alone does not make it a font.
  fs::create_directories(src / "folder.ttf");
  // 00 01 00 00 is the signature at the start of a TrueType file. The explicit length 4 is needed
  // because the literal begins with a zero byte.
  const std::string sans(std::string("\x00\x01\x00\x00", 4) + "font bytes");
  test_support::write_file(src / "Sans.TTF", sans);
  test_support::write_file(src / "notes.txt", "text");
  // Named as fonts, but their bytes are not: refused before anything is copied.
  test_support::write_file(src / "page.woff2", "<html></html>");
  test_support::write_file(src / "short.otf", "OT");
  auto r = ok("import_custom_fonts",
              bj::object{{"fontPaths",
                          bj::array{(src / "Sans.TTF").string(), (src / "missing.ttf").string(),
                                    (src / "notes.txt").string(), (src / "folder.ttf").string(),
                                    (src / "page.woff2").string(), (src / "short.otf").string()}}});
  // One good file does not depend on the others: Sans.TTF is imported although the remaining five
  // fail, and its upper-case extension is accepted.
  EXPECT_EQ(r.at("success"), bj::value(1));
  EXPECT_EQ(r.at("failed"), bj::value(5));
  // Each file that was not imported is named with the reason.
  const bj::array reasons{
      bj::object{{"path", (src / "missing.ttf").string()}, {"reason", "字体文件不存在"}},
      bj::object{{"path", (src / "notes.txt").string()},
                 {"reason", "不支持的字体格式，可导入 ttf、otf、woff 和 woff2 文件"}},
      bj::object{{"path", (src / "folder.ttf").string()}, {"reason", "不是普通文件"}},
      bj::object{{"path", (src / "page.woff2").string()},
                 {"reason", "文件内容不是字体（TrueType、OpenType、WOFF 或 WOFF2）"}},
      bj::object{{"path", (src / "short.otf").string()},
                 {"reason", "文件内容不是字体（TrueType、OpenType、WOFF 或 WOFF2）"}}};
  // The failures come in the order in which the paths were passed.
  EXPECT_EQ(json::write_value(r.at("failures")), json::write_value(reasons));
  fs::path fonts = data / "custom_fonts";
  EXPECT_FALSE(fs::exists(fonts / "page.woff2"));
  EXPECT_FALSE(fs::exists(fonts / "short.otf"));
  auto list = ok("get_custom_fonts").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::write_value(list[0]),
            json::write_value(bj::object{{"name", "Sans"},
                                         {"family", "Sans"},
                                         {"path", (fonts / "Sans.TTF").string()},
                                         {"format", "TTF"}}));
  // Importing the file that already is the target keeps its content.
  r = ok("import_custom_fonts",
         bj::object{{"fontPaths", bj::array{(fonts / "Sans.TTF").string()}}});
  EXPECT_EQ(json::write_value(r), R"({"failed":0,"failures":[],"success":1})");
  // A copy that opened the target for writing first would empty its own source before reading it.
  EXPECT_EQ(slurp(fonts / "Sans.TTF"), sans);

  // The name is the file's stem and is matched with its case, so "sans" does not find Sans.TTF.
  EXPECT_EQ(err("delete_custom_font", bj::object{{"fontName", "sans"}}), "Font not found: sans");
  EXPECT_EQ(ok("delete_custom_font", bj::object{{"fontName", "Sans"}}), bj::value(true));
  EXPECT_EQ(ok("get_custom_fonts"), bj::array{});
}

// ---- clean-up ---------------------------------------------------------------------------

TEST_F(SystemCommands, CleanupCountsOnlyWhatItRemoved) {
  fs::path runtime_dir = home.root() / "run";
  fs::create_directories(runtime_dir);
  // The temporary folder lies below XDG_RUNTIME_DIR, so pointing it into the test's home keeps the
  // clean-up away from real files.
  TempHome::set("XDG_RUNTIME_DIR", runtime_dir.string());
  fs::path temp = runtime_dir / "quorvanta";
  fs::create_directories(temp / "old-folder");
  // The ages close in on the limit from both sides: the file of 7200 s goes, the one of 3590 s
  // stays. A file dated an hour ahead has a negative age and must not be taken for a very old one.
  for (auto [name, age] : std::vector<std::pair<std::string, int>>{
           {"old", 7200}, {"recent", 1800}, {"edge", 3590}, {"future", -3600}}) {
    test_support::write_file(temp / name, "x");
    set_age(temp / name, std::chrono::seconds(age));
  }
  // A day old, yet it must stay: the clean-up takes old files from this folder and leaves
  // subfolders.
  set_age(temp / "old-folder", std::chrono::hours(24));
  fs::path logs = data / "logs";
  fs::create_directories(logs);
  for (auto name : {"backend.log", "old.log", "app.LOG", "notes.txt"}) {
    test_support::write_file(logs / name, "x");
    // The four names get the same age of eight days, so what differs in their fate comes from the
    // name alone.
    set_age(logs / name, std::chrono::hours(24 * 8));
  }
  fs::path cache = *paths::cache_dir();
  fs::create_directories(cache / "video_previews" / "empty");
  test_support::write_file(cache / "video_previews" / "clip", std::string(3 * 1024 * 1024, 'v'));

  EXPECT_TRUE(ok("cleanup_resources").is_null());
  // The one temporary file is "old". The two logs are old.log, which is removed, and backend.log,
  // which is emptied but counted as well.
  EXPECT_TRUE(capture->has(
      "INFO 资源清理完成: 清理临时文件: 1 个, 清理过期日志: 2 个, 清理缓存文件: 3.00 MB"))
      << [&] {
           std::string all;
           for (auto& l : capture->lines()) all += l + "\n";
           return all;
         }();
  EXPECT_FALSE(fs::exists(temp / "old"));
  for (auto name : {"recent", "edge", "future", "old-folder"}) EXPECT_TRUE(fs::exists(temp / name));
  EXPECT_FALSE(fs::exists(logs / "old.log"));
  EXPECT_EQ(fs::file_size(logs / "backend.log"), 0u);
  EXPECT_TRUE(fs::exists(logs / "app.LOG"));
  EXPECT_FALSE(fs::exists(cache / "video_previews" / "empty"));
  EXPECT_TRUE(fs::exists(cache / "video_previews" / "clip"));

  // Giving a folder to another user takes root's rights, so this part runs just for root.
  if (::geteuid() == 0) {
    // A temporary folder owned by someone else is never emptied.
    ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
    // At five hours the file is well past the limit, so the folder's owner is the reason left for
    // keeping it.
    set_age(temp / "recent", std::chrono::hours(5));
    ok("cleanup_resources");
    EXPECT_TRUE(fs::exists(temp / "recent"));
  }
  // The environment belongs to the whole process and would otherwise carry over into later tests.
  TempHome::unset("XDG_RUNTIME_DIR");
}

// ---- windows, dialogs, appearance -------------------------------------------------------

TEST_F(SystemCommands, DetachedWindowsAndReattachedTabs) {
  // "extra" is a field the command does not know, and several known ones are left out, to see what
  // becomes of both in the window's URL.
  bj::object tab{{"id", "t1"},
                 {"title", "查询 1"},
                 {"content", "SELECT 1"},
                 {"type", "query"},
                 {"queryResult", bj::object{{"b", 1}, {"a", 2}}},
                 {"extra", 1}};
  bj::object args{{"label", "tab-1"}, {"title", "T"},  {"x", 10},   {"y", 20.5},
                  {"width", 800},     {"height", 600}, {"tab", tab}};
  EXPECT_EQ(ok("create_detached_window", args), bj::value("tab-1"));
  // The cast gives access to the headless window's record of what it was created with.
  auto w = std::dynamic_pointer_cast<shell::HeadlessWindow>(shell.window("tab-1"));
  ASSERT_TRUE(w);
  auto rec = w->record();
  EXPECT_TRUE(rec.visible);
  EXPECT_EQ(rec.width, 800);
  EXPECT_EQ(rec.y, 20.5);
  // The tab travels as percent-encoded JSON in the query. Known fields that were left out appear
  // as null, "extra" is dropped, and the keys of queryResult come out as a, b although they were
  // given as b, a.
  EXPECT_EQ(
      rec.url,
      "/?detached_tab=%7B%22id%22%3A%22t1%22%2C%22title%22%3A%22%E6%9F%A5%E8%AF%A2%201%22%2C"
      "%22content%22%3A%22SELECT%201%22%2C%22type%22%3A%22query%22%2C%22connectionId%22%3Anull"
      "%2C%22database%22%3Anull%2C%22tableName%22%3Anull%2C%22modified%22%3Anull%2C"
      "%22queryResult%22%3A%7B%22a%22%3A2%2C%22b%22%3A1%7D%2C%22queryResults%22%3Anull%2C"
      "%22executedQueries%22%3Anull%2C%22executionTime%22%3Anull%2C%22windowLabel%22%3Anull%7D");
  // The window "tab-1" is still open, so a second one with the same label is refused.
  EXPECT_EQ(err("create_detached_window", args).rfind("创建窗口失败: ", 0), 0u);
  args["label"] = "bad label";
  EXPECT_EQ(err("create_detached_window", args).rfind("创建窗口失败: ", 0), 0u);
  bj::object missing = tab;
  missing.erase("content");
  args["tab"] = missing;
  // The label is still the bad one here, yet the error names the missing field: the arguments are
  // parsed before the label is judged.
  EXPECT_NE(err("create_detached_window", args).find("missing field `content`"), std::string::npos);

  auto labels = ok("get_all_windows").as_array();
  // The main window and tab-1. The three failed attempts left no window behind.
  EXPECT_EQ(labels.size(), 2u);

  // windowLabel names the window the tab comes from, which is the one reattach_tab closes.
  tab["windowLabel"] = "tab-1";
  EXPECT_TRUE(ok("reattach_tab", bj::object{{"tab", tab}}).is_null());
  {
    std::lock_guard lock(events_mutex);
    ASSERT_FALSE(events.empty());
    // Compares just the start, since the rest of the tab follows after its id.
    EXPECT_EQ(events.back().rfind(R"(reattach-tab|{"type":"detached-tab","tab":{"id":"t1")", 0),
              0u);
  }
  // The window need not be gone when the reply arrives, so this polls for up to 200 × 10 ms, about
  // two seconds, and stops as soon as it is.
  for (int i = 0; i < 200 && shell.window("tab-1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(shell.window("tab-1"));

  // The main window is never closed by a reattach.
  tab["windowLabel"] = "main";
  ok("reattach_tab", bj::object{{"tab", tab}});
  EXPECT_TRUE(shell.window("main"));
}

TEST_F(SystemCommands, WindowCommandsWithoutTheirWindows) {
  EXPECT_EQ(err("close_detached_window", bj::object{{"label", "nope"}}), "找不到窗口: nope");
  // The main window exists at this point, so the answer is about debug mode. Once it has been
  // removed further down, the same command reports the missing window, which means the window is
  // looked up first.
  EXPECT_EQ(err("toggle_devtools"), "开发者工具仅在调试模式下可用");
  EXPECT_TRUE(ok("set_window_background", bj::object{{"theme", "dark"}}).is_null());
  auto bg =
      std::dynamic_pointer_cast<shell::HeadlessWindow>(shell.window("main"))->record().background;
  ASSERT_TRUE(bg);
  // Colour channels are stored as fractions from 0 to 1, so a channel of 15 out of 255 becomes
  // about 0.059.
  EXPECT_NEAR((*bg)[0], 15 / 255.0, 1e-9);
  EXPECT_NEAR((*bg)[2], 42 / 255.0, 1e-9);
  // Theme names are matched with their case; "Dark" is not accepted for "dark".
  EXPECT_FALSE(call("set_window_background", bj::object{{"theme", "Dark"}}).ok);
  EXPECT_TRUE(ok("rebuild_native_menu").is_null());
  // From here on the shell has no main window, and each command that needs one must report that in
  // its own wording.
  shell.remove_window("main");
  EXPECT_EQ(err("reattach_tab", bj::object{{"tab", bj::object{{"id", "a"},
                                                              {"title", "b"},
                                                              {"content", "c"},
                                                              {"type", "d"},
                                                              {"windowLabel", "x"}}}}),
            "找不到主窗口");
  EXPECT_EQ(err("toggle_devtools"), "找不到主窗口");
  EXPECT_EQ(err("set_window_background", bj::object{{"theme", "light"}}),
            "Failed to get main window");
}

// The headless shell stands in for the user: each test answer is queued beforehand, and a file
// dialog without a queued answer counts as cancelled.
TEST_F(SystemCommands, DialogsAnswerAsADesktopWould) {
  struct Case {
    std::string path;
    std::optional<std::string> folder, name;
  };
  // The default path is split into folder and file name. A trailing slash is ignored, so "exports"
  // is the name; ".." is not a name, so just the folder is passed; "/" gives neither. A bare
  // "report.csv" has an empty folder, which is different from none.
  for (const auto& c : std::vector<Case>{{"/Users/a/report.csv", "/Users/a", "report.csv"},
                                         {"report.csv", "", "report.csv"},
                                         {"/Users/a/exports/", "/Users/a", "exports"},
                                         {"/Users/a/..", "/Users/a", std::nullopt},
                                         {"/", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(ok("save_file_dialog", bj::object{{"params", bj::object{{"default_path", c.path}}}})
                    .is_null());
    auto req = shell.headless_dialogs().requests().back();
    EXPECT_EQ(req.folder, c.folder);
    // A request without a name carries an empty detail.
    EXPECT_EQ(req.detail, c.name.value_or(""));
  }
  EXPECT_TRUE(capture->has("INFO 用户取消了文件保存对话框"));
  shell.headless_dialogs().push_answer("/home/u/out/data.csv");
  // Even with multiple set, the reply is one object and not an array.
  EXPECT_EQ(json::write_value(ok("open_file_dialog", bj::object{{"multiple", true}})),
            R"({"name":"data.csv","path":"/home/u/out/data.csv"})");
  // The queued answer was used up by the call before, so this dialog is cancelled and gives null.
  EXPECT_TRUE(ok("open_file_dialog").is_null());

  struct Message {
    int buttons;
    std::optional<bool> confirm;
    int answer;
  };
  // With two buttons, a confirmation gives 0 and a refusal gives 1; with three, a refusal gives 2.
  // One button gives 0 and an empty list gives 2, both without a queued confirmation.
  for (const auto& m : std::vector<Message>{{1, std::nullopt, 0},
                                            {2, false, 1},
                                            {2, true, 0},
                                            {0, std::nullopt, 2},
                                            {3, false, 2}}) {
    if (m.confirm) shell.headless_dialogs().push_confirm(*m.confirm);
    bj::array buttons;
    for (int i = 0; i < m.buttons; ++i) buttons.push_back("b");
    // defaultButton 7 lies beyond each of these button lists and is still accepted, while the
    // negative value further down is refused.
    EXPECT_EQ(ok("show_message_dialog",
                 bj::object{
                     {"title", "t"}, {"message", "m"}, {"buttons", buttons}, {"defaultButton", 7}}),
              bj::value(m.answer))
        << m.buttons;
  }
  EXPECT_FALSE(
      call("show_message_dialog",
           bj::object{
               {"title", "t"}, {"message", "m"}, {"buttons", bj::array{}}, {"defaultButton", -1}})
          .ok);
}

namespace {
// The machine's used memory as /proc/meminfo gives it.
double meminfo_used() {
  std::map<std::string, double> meminfo;
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kib = 0;
  std::string unit;
  // A line reads like "MemTotal: 16000 kB". The getline swallows the unit, and for lines without a
  // unit just the line break, so the next key starts cleanly.
  while (in >> key >> kib) {
    meminfo[key] = kib * 1024;
    std::getline(in, unit);
  }
  // A key that was not read counts as 0, so a missing /proc/meminfo gives 0 and not an error.
  return meminfo["MemTotal:"] - meminfo["MemAvailable:"];
}

// The root file system's used and available bytes as df gives them.
std::pair<double, double> df_root() {
  struct statvfs root {};
  // On failure both figures are 0; the test asserts its own later statvfs call, so it would stop
  // there.
  if (::statvfs("/", &root) != 0) return {0, 0};
  // The block counts are in units of f_frsize, not of f_bsize, which is the preferred transfer
  // size.
  const double block = static_cast<double>(root.f_frsize);
  // Used space is measured against f_bfree, which includes blocks reserved for root, while
  // f_bavail leaves them out. Used and available can therefore add up to less than the total.
  return {static_cast<double>(root.f_blocks - root.f_bfree) * block,
          static_cast<double>(root.f_bavail) * block};
}
}  // namespace

TEST_F(SystemCommands, SystemInformationOfThisMachine) {
  // Other programs on the machine move memory and disk while the command reads them: a figure is
  // right when it lies within 1 % of the kernel's, widened by what moved around the call.
  const double memory_before = meminfo_used();
  const auto [df_used_before, df_avail_before] = df_root();
  auto info = ok("get_system_info").as_object();
  const double memory_after = meminfo_used();
  std::vector<std::string> keys;
  for (auto& kv : info) keys.push_back(std::string(kv.key()));
  // The order of the keys is compared too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "uptime", "memory_usage", "cpu_usage",
                                            "disk_usage", "network_stats"}));
  EXPECT_EQ(info.at("version"), bj::value("0.9.9"));
  EXPECT_GT(info.at("memory_usage").to_number<double>(), 0);
  double cpu = info.at("cpu_usage").to_number<double>();
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);

  // The figures are the machine's, read here the way df and the kernel's files give them.
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  const double block = static_cast<double>(root.f_frsize);
  const double df_used = static_cast<double>(root.f_blocks - root.f_bfree) * block;
  const double df_avail = static_cast<double>(root.f_bavail) * block;
  // The tolerance is 1 % of the measured value but at least 1, plus whatever moved around the
  // call. A measured 40 percent may be off by 1 point, since 0.4 is below the minimum; 200 GB may
  // be off by 2 GB.
  const auto near = [](double shown, double measured, const char* what, double moved = 0) {
    EXPECT_NEAR(shown, measured, std::max(1.0, measured * 0.01) + std::abs(moved)) << what;
  };
  auto disk = info.at("disk_usage").as_object();
  near(disk.at("total").to_number<double>(), static_cast<double>(root.f_blocks) * block, "total");
  near(disk.at("used").to_number<double>(), df_used, "used", df_used - df_used_before);
  near(disk.at("free").to_number<double>(), df_avail, "free", df_avail - df_avail_before);
  // The base is used plus available, not the total. With 100 blocks, 10 free and 5 of them
  // available, that is 90 / 95, or about 94.7 percent, and not 90. The movement is turned into
  // percentage points to match.
  near(disk.at("usage_percent").to_number<double>(), df_used / (df_used + df_avail) * 100.0,
       "percent", std::abs(df_used - df_used_before) / (df_used + df_avail) * 100.0);
  near(info.at("memory_usage").to_number<double>(), memory_after, "memory",
       memory_after - memory_before);

  // Loopback traffic is not the machine's network.
  double received = 0;
  double sent = 0;
  {
    std::ifstream in("/proc/net/dev");
    std::string line;
    // The first two lines of /proc/net/dev are column headings.
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      const std::string name(text::trim_unicode(line.substr(0, colon)));
      std::istringstream fields(line.substr(colon + 1));
      // Each interface has 16 counters, eight for receiving and then eight for sending, so v[0] is
      // the bytes received and v[8] the bytes sent.
      std::vector<double> v(16);
      for (auto& x : v) fields >> x;
      std::ifstream flags("/sys/class/net/" + name + "/flags");
      // Bit 0 of the flags says that the interface is up. If the flags file cannot be opened, the
      // extraction leaves bits at 1 and the interface is counted.
      unsigned long bits = 1;
      flags >> std::hex >> bits;
      if (name == "lo" || (bits & 1) == 0) continue;
      received += v[0];
      sent += v[8];
    }
  }
  const auto& net = info.at("network_stats").as_object();
  // No movement is passed for the network, so the counters must agree within 1 % alone.
  near(net.at("bytes_received").to_number<double>(), received, "received");
  near(net.at("bytes_sent").to_number<double>(), sent, "sent");

  // The machine's uptime, read before the command and after it.
  const std::string shown(info.at("uptime").as_string());
  double after = 0;
  std::ifstream("/proc/uptime") >> after;
  const auto seconds = static_cast<std::uint64_t>(after);
  // This reading is taken after the command, so the text may stem from one or two seconds earlier.
  // The comparisons with seconds keep the unsigned subtraction from wrapping round just after a
  // boot.
  EXPECT_TRUE(shown == models::uptime_text(seconds) ||
              (seconds > 0 && shown == models::uptime_text(seconds - 1)) ||
              (seconds > 1 && shown == models::uptime_text(seconds - 2)))
      << shown << " against " << after << " s";

  auto meta = ok("get_app_config").as_object();
  EXPECT_EQ(
      json::write_value(meta.at("features")),
      R"({"connection_pooling":true,"encryption":true,"health_monitoring":true,"query_validation":true})");
  EXPECT_EQ(meta.at("license"), bj::value("MIT"));
}

}  // namespace
}  // namespace quorvanta::app
