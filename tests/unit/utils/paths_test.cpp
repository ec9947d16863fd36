/*
 * Checks folder lookup, private folder creation, atomic replacement, temporary file clean-up and
 * path confinement against a real file system. Tests build a TempHome first, which gives them a
 * scratch root and a home folder, and then change environment variables or files beneath it.
 * Expected results are read back from disk as names, modes and bytes, so a call that reports
 * success but leaves a stray file or a wrong mode still fails. The environment and the
 * file-creation mask belong to the whole process, so changes to them affect every later call in a
 * test.
 */
#include "utils/paths.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "unit/utils/temp_home.hpp"

namespace quorvanta::paths {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

// Sets the process's file-creation mask for one scope.
class Umask {
 public:
  // umask returns the previous mask, so a single call both sets the new one and saves the old one
  // for the destructor.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Reads the home folder without looking at HOME, which gives the fallback test an independent
// expected value. The path is copied into a string because getpwuid may reuse its storage on a
// later call. A missing entry gives an empty string, which the caller must rule out.
std::string user_database_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

using test_support::error_of;

TEST(Paths, XdgVariablesAndHome) {
  TempHome env;
  struct Case {
    const char* what;
    const char* xdg;  // value of all three XDG variables; nullptr = unset
    std::string config, data, cache;
  };
  const std::string h = env.home().string();
  const Case cases[] = {
      {"unset", nullptr, h + "/.config/quorvanta", h + "/.local/share/quorvanta",
       h + "/.cache/quorvanta"},
      {"empty", "", h + "/.config/quorvanta", h + "/.local/share/quorvanta",
       h + "/.cache/quorvanta"},
      {"relative", "rel/dir", h + "/.config/quorvanta", h + "/.local/share/quorvanta",
       h + "/.cache/quorvanta"},
      {"absolute", "/x/y", "/x/y/quorvanta", "/x/y/quorvanta", "/x/y/quorvanta"},
  };
  // All three variables get the same value in each case. An empty or relative value must act like
  // an unset one, so only "/x/y" moves the folders away from the home defaults.
  for (const auto& c : cases) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      if (c.xdg)
        TempHome::set(name, c.xdg);
      else
        TempHome::unset(name);
    }
    EXPECT_EQ(config_dir(), fs::path(c.config)) << c.what;
    EXPECT_EQ(data_dir(), fs::path(c.data)) << c.what;
    EXPECT_EQ(cache_dir(), fs::path(c.cache)) << c.what;
  }

  // Three different values show which variable each function reads; the shared value above could
  // not reveal a mix-up.
  TempHome::set("XDG_CONFIG_HOME", "/c");
  TempHome::set("XDG_DATA_HOME", "/d");
  TempHome::set("XDG_CACHE_HOME", "/k");
  EXPECT_EQ(config_dir(), fs::path("/c/quorvanta"));
  EXPECT_EQ(logs_dir(), fs::path("/d/quorvanta/logs"));
  EXPECT_EQ(video_previews_dir(), fs::path("/k/quorvanta/video_previews"));
}

TEST(Paths, HomeFallsBackToTheUserDatabase) {
  TempHome env;
  EXPECT_EQ(home_dir(), env.home());

  const std::string db = user_database_home();
  ASSERT_FALSE(db.empty());
  // An empty HOME must count as unset; used as it is, it would turn the config folder into the
  // relative path ".config/quorvanta".
  TempHome::set("HOME", "");
  EXPECT_EQ(home_dir(), fs::path(db));
  EXPECT_EQ(config_dir(), fs::path(db) / ".config" / "quorvanta");
  TempHome::set("HOME", "relative/home");  // never resolved against the working folder
  EXPECT_EQ(home_dir(), fs::path(db));
  TempHome::unset("HOME");
  EXPECT_EQ(home_dir(), fs::path(db));
}

TEST(Paths, EnsureDirCreatesPrivateFolders) {
  TempHome env;
  Umask open_mask(0);  // the mode must not come from the mask
  const fs::path deep = env.root() / "a" / "b" / "c";
  ensure_dir(deep);
  // Parents created on the way must be as private as the last folder. With a mask of 0, a folder
  // made with the usual 0777 would show up here as 0777.
  for (const fs::path& p : {env.root() / "a", env.root() / "a" / "b", deep}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  ensure_dir(deep);  // existing is fine
  // The trailing slash leaves the last path component empty, and the call must still accept the
  // existing folder.
  ensure_dir(env.root() / "a" / "b" / "");

  // An existing folder keeps its mode.
  fs::create_directory(env.root() / "open");
  fs::permissions(env.root() / "open", fs::perms(0755));
  ensure_dir(env.root() / "open" / "inner");
  EXPECT_EQ(mode_of(env.root() / "open"), 0755u);
  EXPECT_EQ(mode_of(env.root() / "open" / "inner"), 0700u);

  // A file in the way, as the folder itself or as a parent.
  write_file(env.root() / "file", "x");
  // The first path ends at the file and the second passes through it; both must give the same
  // error code, and the file must keep its content.
  for (const fs::path& p : {env.root() / "file", env.root() / "file" / "sub"}) {
    try {
      ensure_dir(p);
      ADD_FAILURE() << "no error for " << p;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::not_a_directory) << p;
    }
  }
  EXPECT_EQ(read_file(env.root() / "file"), "x");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting is what makes comparison with a fixed
  // list possible.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Paths, AtomicWriteReplacesWithExactMode) {
  TempHome env;
  Umask open_mask(0);
  const fs::path target = env.root() / "secret.key";
  write_file(target, "old");
  // The old file is readable by others, so the 0600 expected below must come from the argument and
  // not from the replaced file.
  fs::permissions(target, fs::perms(0644));
  // Files of the user's that look like temporary files are never used or removed.
  write_file(env.root() / "secret.key.tmp", "the user's own file");
  write_file(env.root() / ".secret.key.tmp", "another one");

  atomic_write_file(target, "new content", 0600);
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  // Empty content is a valid write: the target becomes an empty file and is not left with its old
  // bytes.
  atomic_write_file(target, "", 0600);
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(mode_of(target), 0600u);

  const fs::path shared = env.root() / "public.json";
  atomic_write_file(shared, "{}", 0644);
  EXPECT_EQ(mode_of(shared), 0644u);
  // The complete listing proves that no temporary file is left behind. The "home" entry is the
  // TempHome folder.
  EXPECT_EQ(names_in(env.root()),
            (std::vector<std::string>{".secret.key.tmp", "home", "public.json", "secret.key",
                                      "secret.key.tmp"}));
  EXPECT_EQ(read_file(env.root() / "secret.key.tmp"), "the user's own file");
  EXPECT_EQ(read_file(env.root() / ".secret.key.tmp"), "another one");
}

TEST(Paths, TemporaryFilesHaveNamesOfTheirOwn) {
  TempHome env;
  const fs::path target = env.root() / "data.json";
  std::set<std::string> seen;
  // The descriptor belongs to the caller and is closed here, but the files stay on disk, so each
  // new name must avoid those of all earlier rounds.
  for (int i = 0; i < 50; ++i) {
    TempFile t = create_temp_file(target, 0600);
    ASSERT_GE(t.fd, 0);
    ::close(t.fd);
    EXPECT_EQ(t.path.parent_path(), env.root());
    const std::string name = t.path.filename().string();
    // The name is a dot, the target's name, ".tmp-", a decimal number, a dash and 16 lowercase hex
    // digits. The clean-up test below puts a process id in the number's place.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.data\.json\.tmp-\d+-[0-9a-f]{16})")))
        << name;
    EXPECT_TRUE(is_temp_name(name)) << name;
    EXPECT_TRUE(seen.insert(name).second) << "reused " << name;
  }
  // Each name breaks one part of the pattern, such as the leading dot, the numeric field or the 16
  // hex digits, so a user's similar file is not mistaken for a temporary one.
  for (const char* other :
       {"data.json", "data.tmp", "data.json.tmp", ".data.json.tmp", ".data.json.tmp-12-abc",
        ".data.json.tmp-x-0123456789abcdef", "data.json.tmp-12-0123456789abcdef"})
    EXPECT_FALSE(is_temp_name(other)) << other;

  // A very long target name still gives a temporary name the file system takes.
  const std::string long_name(250, 'n');
  // The full pattern would need 1 + 250 + 5 + 1 + 16 = 273 bytes plus the process id, above the
  // usual limit of 255 for one name, so the target's part has to be shortened.
  atomic_write_file(env.root() / long_name, "x", 0600);
  EXPECT_EQ(read_file(env.root() / long_name), "x");
}

TEST(Paths, StaleTemporariesOfEndedProcessesAreRemoved) {
  TempHome env;
  const fs::path dir = env.root();
  // One left by a process that has ended, one of a running process (this one's parent), one
  // of this process itself, files of the user's, and a folder with a temporary name.
  pid_t ended = ::fork();
  // The child leaves through _exit so that it never runs the rest of the test. Waiting for it
  // matters too: until it is reaped, its process id still exists and would not count as ended.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string stale = fmt::format(".connections.json.tmp-{}-0123456789abcdef", ended);
  const std::string running = fmt::format(".connections.json.tmp-{}-0123456789abcdef", ::getppid());
  TempFile mine = create_temp_file(dir / "app_settings.json", 0600);
  ::close(mine.fd);
  for (const auto& name : {stale, running, std::string("notes.tmp"),
                           std::string("app_settings.tmp"), std::string(".x.tmp-1")})
    write_file(dir / name, "x");
  fs::create_directory(dir / fmt::format(".d.tmp-{}-0123456789abcdef", ended));
  // A link with a stale name is not followed, and not removed.
  fs::create_symlink(dir / "notes.tmp", dir / fmt::format(".l.tmp-{}-0123456789abcdef", ended));

  // The two removed are the file of the ended process and "app_settings.tmp", which goes only
  // because it is listed by name. "notes.tmp" has a similar ending but is not listed, so it stays.
  EXPECT_EQ(remove_stale_temporaries(dir, {"app_settings.tmp"}), 2u);
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_FALSE(fs::exists(dir / "app_settings.tmp"));
  for (const auto& kept :
       {running, mine.path.filename().string(), std::string("notes.tmp"), std::string(".x.tmp-1")})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_TRUE(fs::is_directory(dir / fmt::format(".d.tmp-{}-0123456789abcdef", ended)));
  EXPECT_TRUE(fs::is_symlink(dir / fmt::format(".l.tmp-{}-0123456789abcdef", ended)));
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);
}

TEST(Paths, AtomicWriteFailuresLeaveTheTargetAlone) {
  TempHome env;
  const fs::path dir = env.root();
  using Step = FileError::Step;

  // The target is a non-empty folder: the rename fails and the temporary file goes away.
  fs::create_directories(dir / "b.json" / "inside");
  // A regular file cannot be renamed over a folder, so the failure comes at the last step, after
  // the temporary file has been written. The error then carries the target's path.
  try {
    atomic_write_file(dir / "b.json", "next", 0600);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.step(), Step::Rename);
    EXPECT_EQ(e.path(), dir / "b.json");
  }
  EXPECT_TRUE(fs::is_directory(dir / "b.json" / "inside"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"b.json", "home"}));

  // The folder is a file.
  write_file(dir / "plain", "keep");
  try {
    atomic_write_file(dir / "plain" / "c.json", "next", 0600);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    // Here no temporary file could be opened, so the error carries the path of that file. Its name
    // varies, which is why only its parent is compared and the message is built from the path
    // itself.
    EXPECT_EQ(e.step(), Step::OpenTemp);
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
    EXPECT_EQ(e.path().parent_path(), dir / "plain");
    EXPECT_EQ(std::string(e.what()), "创建临时文件失败: \"" + e.path().string() + "\"");
  }
  EXPECT_EQ(read_file(dir / "plain"), "keep");
}

TEST(Paths, MoveAsideKeepsTheBytesUnderATimedName) {
  TempHome env;
  const fs::path file = env.root() / "connections.json";
  write_file(file, "{broken");
  // Both moves normally fall within the same second, so the time alone cannot keep the names
  // apart. The optional "-number" at the end of the pattern allows for the second one.
  fs::path first = move_aside(file);
  write_file(file, "{broken again");
  fs::path second = move_aside(file);

  const std::regex pattern(R"(connections\.json\.corrupt-\d{8}T\d{6}Z(-\d+)?)");
  for (const fs::path& p : {first, second}) {
    EXPECT_EQ(p.parent_path(), env.root());
    EXPECT_TRUE(std::regex_match(p.filename().string(), pattern)) << p;
  }
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(first), "{broken");
  EXPECT_EQ(read_file(second), "{broken again");

  // Moving a file that is not there is an error; no path is returned for it.
  EXPECT_THROW(move_aside(env.root() / "missing.json"), FileError);
}

// Only a regular file is read; anything else in its place is refused at once, without waiting
// on it (a FIFO with no writer would hold the reader forever) and without following a link.
TEST(Paths, ReadFileReadsOnlyRegularFiles) {
  TempHome env;
  const fs::path dir = env.root();
  write_file(dir / "plain.json", "[1]");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  fs::create_symlink(dir / "plain.json", dir / "link.json");
  const struct {
    const char* name;
    const char* error;
  } refused[] = {{"fifo.json", "not a regular file: a FIFO"},
                 {"folder.json", "not a regular file: a folder"},
                 {"link.json", "not a regular file: a symbolic link"},
                 {"null", "not a regular file: a device"}};
  for (const auto& c : refused) {
    // The "null" entry stands for the system's device node, which a test cannot normally create in
    // its own folder.
    const fs::path path = std::string(c.name) == "null" ? fs::path("/dev/null") : dir / c.name;
    std::string out, error;
    // The qualification is needed: the using-declaration above makes plain read_file the test
    // helper, which takes only a path.
    EXPECT_FALSE(paths::read_file(path, out, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out, "");
  }
  std::string out, error;
  EXPECT_TRUE(paths::read_file(dir / "plain.json", out, error)) << error;
  EXPECT_EQ(out, "[1]");
  EXPECT_FALSE(paths::read_file(dir / "missing.json", out, error));
  EXPECT_EQ(error, "No such file or directory");
}

TEST(Paths, ResolveInsideKeepsInterfacePathsInTheirBase) {
  TempHome env;
  // Results are compared as exact paths with links resolved, so the base must be canonical as
  // well; a link in the scratch root's own path would otherwise break every comparison.
  const fs::path base = fs::canonical(env.root()) / "base";
  fs::create_directories(base / "sub" / "deeper");
  fs::create_directories(env.root() / "outside");
  fs::create_directory_symlink(env.root() / "outside", base / "out_link");
  fs::create_directory_symlink(base / "sub", base / "in_link");
  // From base/sub the link leads two levels up to the root and then to outside/f. That file is
  // never created, so the link must be refused even though it dangles.
  fs::create_symlink("../../outside/f", base / "sub" / "sneaky");

  struct Case {
    const char* relative;
    const char* inside;  // expected path below base; nullptr = refused
  };
  const Case cases[] = {
      {"sub/deeper/file.txt", "sub/deeper/file.txt"},
      {"new/not/yet/there.csv", "new/not/yet/there.csv"},
      {"./sub//x", "sub/x"},
      {"in_link/x", "sub/x"},
      {"/etc/passwd", nullptr},
      {"..", nullptr},
      {"../base/sub", nullptr},
      {"sub/../../outside", nullptr},
      {"out_link/f", nullptr},
      {"out_link", nullptr},
      {"sub/sneaky", nullptr},
  };
  // What counts is where the path ends up: "in_link/x" is accepted and becomes "sub/x", while
  // "out_link/f" is refused. "../base/sub" is refused although it would return to the base, and
  // parts that do not exist yet are allowed.
  for (const auto& c : cases) {
    if (c.inside) {
      EXPECT_EQ(resolve_inside(base, c.relative), base / c.inside) << c.relative;
    } else {
      EXPECT_EQ(error_of([&] { resolve_inside(base, c.relative); }),
                std::string("路径不在允许的目录内: \"") + c.relative + "\"")
          << c.relative;
    }
  }
  // The exception type is checked separately because the loop compares only the text.
  EXPECT_THROW(resolve_inside(base, "out_link/f"), std::invalid_argument);
}

}  // namespace
}  // namespace quorvanta::paths
