/*
 * Runs the updater's settings, install, download and release-notes commands by name through a
 * dispatcher, and compares the JSON answers, the error texts and what is left on disk. Each
 * fixture test starts with its own temporary home, so a settings file exists only after a command
 * or the test itself has written it. Settings checks look at the file as well as the answer,
 * because a command could answer correctly and still store something else. The last test calls the
 * release-notes functions directly, which lets it pass several base folders in a chosen order.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_calls.hpp"
#include "unit/app/call_command.hpp"
#include "unit/utils/temp_home.hpp"
#include "updater/release_notes.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::app {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// The commands of updater_settings.json and of the release notes, through the dispatcher.
struct UpdaterCommands : ::testing::Test, test_support::CommandCalls<UpdaterCommands> {
  // Members are destroyed in reverse order: the dispatcher goes before the services and runtime it
  // was built on, and the temporary home goes last.
  test_support::TempHome home;
  base::Runtime runtime{1, 4};
  ServiceRegistry services;
  shell::HeadlessShell shell;
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override {
    services.add(std::make_shared<ShellAccess>(ShellAccess{shell, {}}));
    dispatcher = std::make_unique<Dispatcher>(commands::command_table(), services, runtime);
  }
  // Runs before the fixture's members are destroyed, so the runtime stops while the dispatcher,
  // services and home still exist.
  void TearDown() override { runtime.shutdown(); }

  fs::path config() const { return home.home() / ".config/quorvanta"; }
  fs::path file() const { return config() / "updater_settings.json"; }
  // Parsing and writing again removes the whitespace, so tests compare content and not layout.
  std::string stored() const { return json::write_value(json::parse_value(read_file(file()))); }
};

TEST_F(UpdaterCommands, SkipVersionKeepsOneOfEachAndTheOtherKeys) {
  // A fresh installation: nothing is created by reading.
  EXPECT_EQ(ok("get_updater_settings"), "{}");
  EXPECT_FALSE(fs::exists(config()));

  EXPECT_EQ(ok("skip_version", R"({"version":"v1.0.0"})"), "null");
  EXPECT_EQ(stored(), R"({"skipped_versions":["v1.0.0"]})");
  // The first write also creates the folder; both it and the file are open to their owner only.
  EXPECT_EQ(mode_of(config()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The raw bytes fix the layout that stored() hides: two-space indentation and no newline at the
  // end.
  EXPECT_EQ(read_file(file()), "{\n  \"skipped_versions\": [\n    \"v1.0.0\"\n  ]\n}");
  ok("skip_version", R"({"version":"v1.0.0"})");
  EXPECT_EQ(stored(), R"({"skipped_versions":["v1.0.0"]})");

  // Non-text elements are dropped, other keys stay, the new version goes last.
  write_file(file(), R"({"theme":{"a":1},"skipped_versions":[3,"b","a"],"auto":true})");
  // From [3,"b","a"] the 3 goes, "b" and "a" keep their order, and "c" is appended. The list is
  // not sorted, while object keys are compared in alphabetical order.
  ok("skip_version", R"({"version":"c"})");
  EXPECT_EQ(stored(), R"({"auto":true,"skipped_versions":["b","a","c"],"theme":{"a":1}})");

  // A list that is not an array starts again.
  write_file(file(), R"({"skipped_versions":"v1"})");
  ok("skip_version", R"({"version":"v2"})");
  EXPECT_EQ(stored(), R"({"skipped_versions":["v2"]})");
  EXPECT_EQ(ok("get_updater_settings"), R"({"skipped_versions":["v2"]})");
  // The write went through a temporary file that is gone.
  EXPECT_FALSE(fs::exists(config() / "updater_settings.tmp"));
}

TEST_F(UpdaterCommands, UnusableFilesAreReportedAndNeverRepaired) {
  fs::create_directories(config());
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "Failed to parse settings: invalid type: sequence, expected a map at line 1 column 2"},
      {"{\"a\": ", "Failed to parse settings: "},
      {"\xff\xfe", "Failed to read settings: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.content);
    // rfind with position 0 can match only at the start, so this is a prefix test; it lets the
    // second case leave the parser's own detail open. The streamed call runs again only when the
    // check fails.
    EXPECT_EQ(fails("skip_version", R"({"version":"v1"})").rfind(c.message, 0), 0u)
        << fails("skip_version", R"({"version":"v1"})");
    EXPECT_EQ(fails("get_updater_settings").rfind(c.message, 0), 0u) << c.content;
    // Still the same bytes after a failed skip and a failed read, so a damaged file is not
    // replaced by a fresh list.
    EXPECT_EQ(read_file(file()), c.content);
  }
  // Replacing the whole object is the way out; skipped versions go with it.
  EXPECT_EQ(ok("update_updater_settings", R"({"settings":{"b":[1,2],"a":null}})"),
            R"({"a":null,"b":[1,2]})");
  // The loop left invalid UTF-8 on disk, so the update does not depend on readable old content. A
  // null value is kept as a key, not treated as a removal.
  EXPECT_EQ(stored(), R"({"a":null,"b":[1,2]})");

  fs::remove(file());
  fs::create_directory(file());  // a folder where the file should be
  // Unlike a missing file, which reads as {}, a path that exists but cannot be read is an error.
  EXPECT_EQ(fails("get_updater_settings").rfind("Failed to read settings: ", 0), 0u);
  EXPECT_EQ(
      fails("update_updater_settings", R"({"settings":{}})").rfind("Failed to write settings: ", 0),
      0u);
}

TEST_F(UpdaterCommands, ArgumentsAreCheckedFirst) {
  EXPECT_EQ(fails("update_updater_settings", R"({"settings":[1]})"),
            "invalid args `settings` for command `update_updater_settings`: invalid type: "
            "sequence, expected a map");
  EXPECT_EQ(fails("skip_version"),
            "invalid args `version` for command `skip_version`: command skip_version missing "
            "required key version");
  // The path does not exist either, but the missing argument is reported first; the next call
  // supplies it and reaches the file check.
  EXPECT_EQ(fails("install_update", R"({"filePath":"/nope"})"),
            "invalid args `silent` for command `install_update`: command install_update missing "
            "required key silent");
  EXPECT_EQ(fails("install_update", R"({"filePath":"/nope","silent":false})"), "安装文件不存在");
  // An empty URL has its own message, separate from the one for a URL that is not HTTPS.
  EXPECT_EQ(fails("download_update", R"({"downloadUrl":"","version":"v1"})"), "下载URL不能为空");
  EXPECT_EQ(
      fails("download_update", R"({"downloadUrl":"http://example.com/a.deb","version":"v1"})"),
      "下载地址无效: 只能使用 HTTPS 地址");
  // None of the rejected calls, including the settings update, created the folder.
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(UpdaterCommands, ReleaseNotesComeFromTheNotesFolderOnly) {
  const fs::path data = home.home() / ".local/share/quorvanta";
  const fs::path notes = data / "docs/release-notes";
  fs::create_directories(notes / "old.md");  // a folder is not a notes file
  write_file(notes / "1.9.0.md", "# 1.9\n");
  write_file(notes / "1.10.0.md", "# 1.10 <script>x</script>\n");
  write_file(notes / "README.txt", "x");
  // Absent from the list below: the .md ending is matched with its case.
  write_file(notes / "NOTES.MD", "x");
  write_file(home.root() / "secret.md", "secret");
  // Two links that differ only in their target: this one leads out of the notes folder and is
  // neither listed nor read, while alias.md stays inside and is both.
  fs::create_symlink(home.root() / "secret.md", notes / "outside.md");
  fs::create_symlink(notes / "1.9.0.md", notes / "alias.md");

  // The order is that of text, not of versions: "1.10" precedes "1.9" because '1' sorts before
  // '9'.
  EXPECT_EQ(ok("list_release_notes_files"), R"(["1.10.0.md","1.9.0.md","alias.md"])");
  EXPECT_EQ(ok("read_release_notes_file", R"({"path":"docs/release-notes/1.10.0.md"})"),
            R"({"name":"1.10.0.md","content":"# 1.10 <script>x</script>\n","format":"markdown",)"
            R"("untrusted":true})");
  // A bare file name works as well as the full relative path, and the answer carries the link's
  // name, not its target's.
  EXPECT_EQ(ok("read_release_notes_file", R"({"path":"alias.md"})"),
            R"({"name":"alias.md","content":"# 1.9\n","format":"markdown","untrusted":true})");
  for (const char* path :
       {"docs/release-notes/outside.md", "docs/release-notes/../../../../secret.md", "/etc/passwd",
        "docs/release-notes/README.txt", "docs/release-notes/old.md",
        "docs/release-notes/x/1.9.0.md", "../secret.md", "docs/release-notes/missing.md", ""}) {
    // Every refusal has the same text with the path as given, so the answer does not tell a
    // missing file from one outside the folder.
    EXPECT_EQ(
        fails("read_release_notes_file", json::write_value(boost::json::object{{"path", path}})),
        std::string("Release notes file not found: ") + path);
  }
}

TEST(UpdaterReleaseNotes, FirstExistingFolderIsListedAndFilesFallThrough) {
  test_support::TempHome home;
  const fs::path first = home.root() / "resources";
  const fs::path second = home.root() / "data";
  fs::create_directories(first / updater::kNotesFolder);
  fs::create_directories(second / updater::kNotesFolder);
  write_file(second / updater::kNotesFolder / "1.0.0.md", "from data");
  write_file(first / updater::kNotesFolder / "2.0.0.md", "\xff not text");
  write_file(second / updater::kNotesFolder / "2.0.0.md", "valid copy");
  const std::vector<fs::path> bases = {home.root() / "missing", first, second};

  // The first existing notes folder wins even when it lists nothing of use.
  EXPECT_EQ(updater::list_release_notes(bases), std::vector<std::string>{"2.0.0.md"});
  // Listing stops at the first folder, but reading tries the later ones, so a file that was not
  // listed can still be read.
  EXPECT_EQ(updater::read_release_notes(bases, "docs/release-notes/1.0.0.md").content, "from data");
  // The copy in the first folder is not valid UTF-8, so reading moves on to the second instead of
  // failing.
  EXPECT_EQ(updater::read_release_notes(bases, "2.0.0.md").content, "valid copy");
  EXPECT_TRUE(updater::list_release_notes({home.root() / "missing"}).empty());
}

}  // namespace
}  // namespace quorvanta::app
