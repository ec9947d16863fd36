/*
 * Checks which host commands a window may run and which files and links those commands may touch.
 * Most tests send a request through ask(), which passes it with the access table and the base
 * folders to decide() and compares the verdict. The fixture builds a real folder tree for each
 * test, because links and file identity matter to the result and can't be tested on path strings
 * alone. Other tests read the table directly or call the two pattern matchers that take globs and
 * base-folder variables.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "manifest/access.hpp"

namespace quorvanta::manifest {
namespace {

namespace fs = std::filesystem;

// The application's folders inside a temporary tree, with a neighbour that shares a prefix.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not const, because mkdtemp writes the chosen name over the XXXXXX in this buffer.
    std::string tmpl = (fs::temp_directory_path() / "qv-access-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::path(tmpl);
    folders_.config = root_ / ".config/quorvanta";
    folders_.data = root_ / ".local/share/quorvanta";
    folders_.local_data = folders_.data;
    folders_.cache = root_ / ".cache/quorvanta";
    // The log folder lies inside the data folder, so a path below it can also fall under a grant
    // for the data folder.
    folders_.log = folders_.data / "logs";
    // Creating the logs folder creates the data folder on the way, and previews does the same for
    // the cache.
    for (const auto& d : {folders_.config, folders_.log, folders_.cache / "previews",
                          root_ / ".config/quorvanta-other", root_ / "Documents"})
      fs::create_directories(d);
    // A link inside the cache that leads out of the application's folders.
    fs::create_directory_symlink(root_ / "Documents", folders_.cache / "escape");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Asks for a verdict with the usual case as default: the main window, local context, no path and
  // no URL. A test then spells out only what it changes, but must pass both empty options to reach
  // the context.
  Decision ask(std::string_view command, std::string_view window = "main",
               std::optional<std::string> path = std::nullopt,
               std::optional<std::string> url = std::nullopt,
               Context context = Context::Local) const {
    HostRequest r{command, window, context, std::move(path), std::move(url)};
    return decide(table_, r, folders_);
  }

  fs::path root_;
  BaseFolders folders_;
  // The release table; the test that needs the debug one builds it itself.
  AccessTable table_ = build_access_table(false);
};

TEST_F(AccessTest, TableGrantsEveryListedCommandToTheMainWindowOnly) {
  // An exact count, so a command that is added or dropped by accident fails here. A deliberate
  // change to the grants has to update this number and the debug one, which is one higher.
  EXPECT_EQ(table_.allowed.size(), 152u);  // the devtools toggle only in debug builds
  const auto debug = build_access_table(true);
  EXPECT_EQ(debug.allowed.size(), 153u);
  EXPECT_TRUE(debug.allowed.count("plugin:webview|internal_toggle_devtools"));
  EXPECT_FALSE(table_.allowed.count("plugin:webview|internal_toggle_devtools"));
  // Nothing is denied by name; a command that isn't offered to a window is refused because it is
  // absent from the allowed map.
  EXPECT_TRUE(debug.denied.empty());

  std::set<std::string> services;
  for (const auto& [id, grants] : debug.allowed) {
    // rfind with position 0 looks only at the start, so this is a prefix test.
    ASSERT_EQ(id.rfind("plugin:", 0), 0u) << id;
    // Takes the service between the prefix, seven characters long, and the bar: in
    // "plugin:fs|read" the bar is at 9, so two characters from 7 on give "fs".
    services.insert(id.substr(7, id.find('|') - 7));
    ASSERT_FALSE(grants.empty()) << id;
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << id;
      EXPECT_TRUE(g.webviews.empty()) << id;
      EXPECT_EQ(g.context, Context::Local) << id;
      // Only these two commands carry a scope of their own. The file commands and the opener's
      // links are limited by the global scopes checked at the end.
      EXPECT_EQ(g.scope.has_value(), id == "plugin:opener|open_path" || id == "plugin:shell|open")
          << id;
    }
  }
  // The set drops repeats, so this counts distinct services, not commands.
  EXPECT_EQ(services.size(), 16u);
  EXPECT_FALSE(services.count("global-shortcut"));
  ASSERT_EQ(debug.global_scopes.at("fs").allow.size(), 19u);
  EXPECT_EQ(debug.global_scopes.at("opener").allow.size(), 4u);
}

TEST_F(AccessTest, CommandsWindowsAndContexts) {
  struct Case {
    std::string_view command;
    std::string_view window;
    Context context;
    Verdict expected;
  };
  // Window names must match exactly, case included, so "Main", "main2" and the empty name are all
  // refused. Each refusal has its own verdict: WrongWindow and WrongContext mean that the command
  // is granted but not to this caller, NotGranted that no grant has this identifier. Identifiers
  // are compared as they stand, so a trailing space or a capital letter is enough to miss.
  const Case cases[] = {
      {"plugin:dialog|open", "main", Context::Local, Verdict::Granted},
      {"plugin:clipboard-manager|write_text", "main", Context::Local, Verdict::Granted},
      {"plugin:app|version", "main", Context::Local, Verdict::Granted},
      {"plugin:window|set_theme", "main", Context::Local, Verdict::Granted},
      {"plugin:dialog|open", "detached-editor", Context::Local, Verdict::WrongWindow},
      {"plugin:dialog|open", "Main", Context::Local, Verdict::WrongWindow},
      {"plugin:dialog|open", "main2", Context::Local, Verdict::WrongWindow},
      {"plugin:dialog|open", "", Context::Local, Verdict::WrongWindow},
      {"plugin:dialog|open", "main", Context::Remote, Verdict::WrongContext},
      // Offered by the services but never granted.
      {"plugin:window|set_size", "main", Context::Local, Verdict::NotGranted},
      {"plugin:window|close", "main", Context::Local, Verdict::NotGranted},
      {"plugin:window|create", "main", Context::Local, Verdict::NotGranted},
      {"plugin:clipboard-manager|clear", "main", Context::Local, Verdict::NotGranted},
      {"plugin:shell|execute", "main", Context::Local, Verdict::NotGranted},
      {"plugin:global-shortcut|register", "main", Context::Local, Verdict::NotGranted},
      {"plugin:webview|internal_toggle_devtools", "main", Context::Local, Verdict::NotGranted},
      // Near misses of granted identifiers.
      {"plugin:dialog|open ", "main", Context::Local, Verdict::NotGranted},
      {"plugin:Dialog|open", "main", Context::Local, Verdict::NotGranted},
      {"dialog|open", "main", Context::Local, Verdict::NotGranted},
      {"plugin:dialog", "main", Context::Local, Verdict::NotGranted},
      {"get_platform_info", "main", Context::Local, Verdict::NotGranted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.command, c.window, std::nullopt, std::nullopt, c.context).verdict, c.expected)
        << c.command << " from " << c.window;
  }
}

TEST_F(AccessTest, FileAndOpenerScopes) {
  const std::string config = folders_.config.string(), cache = folders_.cache.string(),
                    data = folders_.data.string(), log = folders_.log.string();
  struct Case {
    std::string_view command;
    std::optional<std::string> path;
    std::optional<std::string> url;
    Verdict expected;
  };
  // Paths are resolved before they are compared: config + "/../quorvanta-other/x.json" begins with
  // the granted folder but ends up in its neighbour, and the link in the cache leads to Documents.
  // The file service accepts a base folder itself, open_path only what lies below one. A link
  // needs its full form, so "https:example.org" fails without the slashes. open_url needs a URL,
  // while reading from an open file passes without a path. Phone links are granted to the opener
  // but not to the shell.
  const Case cases[] = {
      {"plugin:fs|read_text_file", log + "/backend.log", {}, Verdict::Granted},
      {"plugin:fs|read_text_file", log + "/deep/er/file.txt", {}, Verdict::Granted},
      {"plugin:fs|read_dir", config, {}, Verdict::Granted},  // the folder itself
      {"plugin:fs|read_dir", config + "/", {}, Verdict::Granted},
      {"plugin:fs|write_file", data + "/notes/a.json", {}, Verdict::Granted},
      {"plugin:fs|read_text_file",
       (root_ / "Documents/report.txt").string(),
       {},
       Verdict::OutOfScope},
      // A neighbour whose name starts like the application's folder.
      {"plugin:fs|read_text_file", config + "-other/x.json", {}, Verdict::OutOfScope},
      {"plugin:fs|read_text_file", config + "/../quorvanta-other/x.json", {}, Verdict::OutOfScope},
      {"plugin:fs|read_text_file", cache + "/escape/report.txt", {}, Verdict::OutOfScope},
      {"plugin:fs|read_text_file", "backend.log", {}, Verdict::OutOfScope},  // relative
      {"plugin:fs|read_text_file", "", {}, Verdict::OutOfScope},
      {"plugin:fs|read_dir", root_.string(), {}, Verdict::OutOfScope},
      // Operations on an open file carry no path.
      {"plugin:fs|read", {}, {}, Verdict::Granted},
      {"plugin:opener|open_url", {}, "https://example.org/docs", Verdict::Granted},
      {"plugin:opener|open_url", {}, "HTTPS://example.org/", Verdict::Granted},
      {"plugin:opener|open_url", {}, "http://127.0.0.1:8086/", Verdict::Granted},
      {"plugin:opener|open_url", {}, "mailto:team@example.org", Verdict::Granted},
      {"plugin:opener|open_url", {}, "tel:+4912345", Verdict::Granted},
      {"plugin:opener|open_url", {}, "file:///etc/passwd", Verdict::OutOfScope},
      {"plugin:opener|open_url", {}, "ftp://example.org/", Verdict::OutOfScope},
      {"plugin:opener|open_url", {}, "javascript:alert(1)", Verdict::OutOfScope},
      {"plugin:opener|open_url", {}, "https:example.org", Verdict::OutOfScope},
      {"plugin:opener|open_url", {}, "not a url", Verdict::OutOfScope},
      {"plugin:opener|open_url", {}, {}, Verdict::OutOfScope},
      {"plugin:opener|open_path", cache + "/previews/clip.mp4", {}, Verdict::Granted},
      {"plugin:opener|open_path", data + "/export.csv", {}, Verdict::Granted},
      {"plugin:opener|open_path", cache, {}, Verdict::OutOfScope},  // the folder itself
      {"plugin:opener|open_path", config + "/app_settings.json", {}, Verdict::OutOfScope},
      {"plugin:opener|open_path", (root_ / "Documents/a.pdf").string(), {}, Verdict::OutOfScope},
      {"plugin:opener|open_path", cache + "/escape/a.pdf", {}, Verdict::OutOfScope},
      {"plugin:shell|open", {}, "https://example.org/", Verdict::Granted},
      {"plugin:shell|open", {}, "mailto:team@example.org", Verdict::Granted},
      {"plugin:shell|open", {}, "tel:+4912345", Verdict::OutOfScope},
      {"plugin:shell|open", {}, "file:///etc/passwd", Verdict::OutOfScope},
      {"plugin:shell|open", {}, "smb://server/share", Verdict::OutOfScope},
      {"plugin:shell|open", log + "/backend.log", {}, Verdict::Granted},
      {"plugin:shell|open", "/usr/bin/xterm", {}, Verdict::OutOfScope},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.command, "main", c.path, c.url).verdict, c.expected)
        << c.command << " " << c.path.value_or("") << c.url.value_or("");
  }
  // The same granted file from a detached window is refused on the window, not the path.
  EXPECT_EQ(ask("plugin:fs|read_text_file", "editor-1", log + "/backend.log").verdict,
            Verdict::WrongWindow);
}

// The folder grants stop at the key file and the saved connections, whatever leads to them.
TEST_F(AccessTest, TheKeyAndTheSavedConnectionsAreRefusedToEveryHostService) {
  const fs::path key = folders_.config / "encryption.key";
  const fs::path saved = folders_.config / "connections.json";
  // Both files must exist before the links below are made, since a hard link needs an existing
  // file.
  std::ofstream(key) << "k";
  std::ofstream(saved) << "[]";
  // A hard link is the same file under a second name, and resolving the path doesn't lead back to
  // the key. Refusing it takes a comparison of the files themselves. Both hard links lie in
  // folders that are otherwise granted.
  fs::create_hard_link(key, folders_.data / "copy.bin");
  fs::create_hard_link(saved, folders_.log / "old.log");
  // A symbolic link, in contrast, is caught by following it to its target.
  fs::create_symlink(key, folders_.cache / "key-link");
  std::ofstream(folders_.config / "app_settings.json") << "{}";
  // The NUL is added as a one-character string, because a literal would end at it. System calls
  // also stop at a NUL, so the path that was checked and the file that is opened could differ.
  const std::string nul_path =
      (folders_.config / "app_settings.json").string() + std::string(1, '\0');
  struct Case {
    std::string_view command;
    std::string path;
    Verdict expected;
  };
  // The kind of operation makes no difference: reading, writing, copying, removing and even stat
  // are refused, and so is opening through the shell. The path with the NUL is denied although the
  // file before it is granted. On Linux /proc/self/root leads back to the root folder, so that row
  // reaches the same key by another route.
  const Case cases[] = {
      {"plugin:fs|read_text_file", key.string(), Verdict::Denied},
      {"plugin:fs|read_file", saved.string(), Verdict::Denied},
      {"plugin:fs|read_text_file", (folders_.config / "./encryption.key").string(),
       Verdict::Denied},
      {"plugin:fs|read_text_file", (folders_.data / "copy.bin").string(), Verdict::Denied},
      {"plugin:fs|read_text_file", (folders_.log / "old.log").string(), Verdict::Denied},
      {"plugin:fs|read_text_file", (folders_.cache / "key-link").string(), Verdict::Denied},
      {"plugin:fs|copy_file", key.string(), Verdict::Denied},
      {"plugin:fs|write_text_file", saved.string(), Verdict::Denied},
      {"plugin:fs|remove", key.string(), Verdict::Denied},
      {"plugin:fs|stat", key.string(), Verdict::Denied},
      {"plugin:shell|open", key.string(), Verdict::Denied},
      {"plugin:fs|read_text_file", nul_path, Verdict::Denied},
      {"plugin:fs|read_text_file", "/proc/self/root" + key.string(), Verdict::Denied},
      // The rest of the configuration folder stays granted.
      {"plugin:fs|read_text_file", (folders_.config / "app_settings.json").string(),
       Verdict::Granted},
      {"plugin:fs|read_dir", folders_.config.string(), Verdict::Granted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask(c.command, "main", c.path).verdict, c.expected) << c.command << " " << c.path;
}

TEST(GlobMatch, Patterns) {
  struct Case {
    std::string_view pattern, text;
    bool expected;
  };
  // The pattern must cover the whole text. A star takes any run of characters, including none and
  // including slashes; a question mark takes exactly one. A star may have to take more than the
  // shortest run: in "aXbYbZc" the second one must cover "YbZ" to reach the final c.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"*", "anything/at/all", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*.log", "a.b.log", true},
      {"*.log", "a.log.txt", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"", "", true},
      {"", "x", false},
      {"https://*", "https://", true},
      {"https://*", "http://x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.expected) << c.pattern << " ~ " << c.text;
}

TEST_F(AccessTest, PathPatternsBelowTheBaseFolder) {
  const auto log = folders_.log;
  struct Case {
    std::string_view pattern;
    fs::path path;
    bool expected;
  };
  const Case cases[] = {
      {"$APPLOG", log, true},
      {"$APPLOG", log / "backend.log", false},
      {"$APPLOG/**", log, false},
      {"$APPLOG/**", log / "backend.log", true},
      {"$APPLOG/**", log / "a/b/c.txt", true},
      {"$APPLOG/**/*", log / "backend.log", true},
      {"$APPLOG/**/*", log / "a/b/c.txt", true},
      {"$APPLOG/**/*", log, false},
      {"$APPLOG/*.log", log / "backend.log", true},
      {"$APPLOG/*.log", log / "old/backend.log", false},
      {"$APPLOG/**", log / "./x/../backend.log", true},
      {"$APPLOG/**", log / "../../../../etc", false},
      {"$UNKNOWN/**", log / "backend.log", false},
      {"/etc/**", "/etc/passwd", false},  // patterns start with a base-folder variable
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_pattern_match(c.pattern, c.path, folders_), c.expected)
        << c.pattern << " ~ " << c.path;
  // Without a home folder nothing below a variable matches.
  BaseFolders none;
  EXPECT_FALSE(path_pattern_match("$APPLOG/**", log / "backend.log", none));
}

}  // namespace
}  // namespace quorvanta::manifest
