/*
 * Wraps the file operations so that failures carry a readable text, and turns paths sent by the
 * interface into ones that may be used. System errors go through describe into FileOpError, while
 * a path that is refused for a zero byte or for naming a secret file throws std::invalid_argument.
 * The path checks and the operations are separate: reading, writing and removing do not call
 * checked_plain_path or env_path, so the caller has to do that first. The last two functions deal
 * with the desktop: opening a folder and finding Downloads.
 */
#include "services/files/file_access.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/child_environment.hpp"
#include "utils/paths.hpp"
#include "utils/paths_guard.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace fs = std::filesystem;

namespace quorvanta::services::files {
namespace {

[[noreturn]] void fail(const std::error_code& ec) {
  throw FileOpError(describe(ec));
}
// Must directly follow the failed call, since another library call in between may change errno.
[[noreturn]] void fail_errno() {
  fail({errno, std::generic_category()});
}

std::string timespec_text(const struct statx_timestamp& t) {
  auto ns = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return time::format_rfc3339(time::Timestamp(ns), time::Offset::PlusZero);
}

std::string now_text() {
  return time::format_rfc3339(time::now(), time::Offset::PlusZero);
}

}  // namespace

std::string describe(const std::error_code& code) {
  // For ENOENT on Linux this reads "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", code.message(), code.value());
}

bool exists(const fs::path& path) {
  struct stat st {};
  // False for any failure of stat, so a dangling link or a folder that may not be searched also
  // reads as missing.
  return ::stat(path.c_str(), &st) == 0;
}

models::FileInfo file_info(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) fail_errno();
  models::FileInfo info;
  info.size = sx.stx_size;
  // The mask says which fields the file system filled in; not every one records a creation time,
  // and the current time is given instead.
  info.modified = (sx.stx_mask & STATX_MTIME) ? timespec_text(sx.stx_mtime) : now_text();
  info.created = (sx.stx_mask & STATX_BTIME) ? timespec_text(sx.stx_btime) : now_text();
  info.is_file = S_ISREG(sx.stx_mode);
  info.is_dir = S_ISDIR(sx.stx_mode);
  return info;
}

models::FileInfo default_file_info() {
  models::FileInfo info;
  info.modified = now_text();
  info.created = now_text();
  return info;
}

fs::path ensure_parent(const fs::path& target) {
  fs::path parent = target.parent_path();
  // "a.txt" has an empty parent and "/" is its own; neither leaves anything to create.
  if (parent.empty() || parent == target || files::exists(parent)) return parent;
  std::error_code ec;
  fs::create_directories(parent, ec);
  // An error does not matter if the directory is there after all, for instance because another
  // process created it meanwhile.
  if (ec && !fs::is_directory(parent)) fail(ec);
  return parent;
}

void write_file(const fs::path& target, std::string_view bytes) {
  try {
    paths::check_write_target(target.native());
  } catch (const paths::ReadRefused& e) {
    throw FileOpError(e.what());
  }
  // For a new file; an existing one keeps its own permission bits, which are read through a link
  // from the file it points to.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail({EISDIR, std::generic_category()});
    mode = st.st_mode & 07777;
  }
  // Write through links so the link itself stays in place.
  fs::path real = target;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    auto resolved = fs::weakly_canonical(target, ec);
    // If the link cannot be resolved, the path is used as it was given.
    if (!ec) real = resolved;
  }
  try {
    paths::atomic_write_file(real, bytes, mode);
  } catch (const paths::FileError& e) {
    fail(e.code());
  }
}

std::string read_text(const fs::path& path, std::uint64_t limit) {
  std::string out;
  try {
    out = paths::read_guarded(path, limit);
  } catch (const std::system_error& e) {
    fail(e.code());
  } catch (const paths::ReadRefused& e) {
    throw FileOpError(e.what());
  }
  // Checked on the whole text, so a binary file is refused and not returned with damaged
  // characters.
  if (!text::is_valid_utf8(out)) throw FileOpError("stream did not contain valid UTF-8");
  return out;
}

void create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) fail(ec);
  if (!fs::is_directory(path, ec)) fail({EEXIST, std::generic_category()});
}

void remove_file(const fs::path& path) {
  // unlink removes a link itself, not the file it points to, and fails on a directory.
  if (::unlink(path.c_str()) != 0) fail_errno();
}

namespace {

[[noreturn]] void refuse_secret(std::string_view shown) {
  throw std::invalid_argument(
      fmt::format("不允许访问应用的密钥文件: {}", text::quote_path(std::string(shown))));
}

void refuse_nul(std::string_view path) {
  if (paths::holds_nul(path)) throw std::invalid_argument(paths::nul_refusal());
}

}  // namespace

fs::path checked_plain_path(std::string_view path) {
  // Comes first because system calls end a path at a zero byte, so the name checked could differ
  // from the name opened.
  refuse_nul(path);
  fs::path p{std::string(path)};
  if (paths::names_core_secret(p)) refuse_secret(path);
  return p;
}

fs::path env_path(const fs::path& base, std::string_view relative) {
  refuse_nul(relative);
  if (relative.empty()) return base;
  fs::path p = paths::resolve_inside(base, fs::path(std::string(relative)));
  // Tests the resolved path, so a roundabout spelling of a secret file is judged by where it
  // leads; the message repeats the text as it was sent.
  if (paths::names_core_secret(p)) refuse_secret(relative);
  return p;
}

fs::path env_entry(const fs::path& base, std::string_view relative) {
  // Called for its checks alone, which throw; the path it returns is not used.
  env_path(base, relative);
  if (relative.empty()) return base;
  return paths::resolve_entry_inside(base, fs::path(std::string(relative)));
}

// Starts the desktop's opener on the folder without waiting for it (a shell puts it in the
// background and is reaped at once); false with the reason when the opener is not installed.
bool start_folder_opener(const fs::path& folder, std::string& error) {
  const char* path_env = std::getenv("PATH");
  std::string search = path_env ? path_env : "/usr/bin:/bin";
  bool found = false;
  for (std::size_t i = 0; i <= search.size();) {
    auto j = search.find(':', i);
    if (j == std::string::npos) j = search.size();
    fs::path candidate = fs::path(search.substr(i, j - i)) / "xdg-open";
    // An empty part of PATH, as between the colons of "/usr/bin::/bin", is skipped.
    if (j > i && ::access(candidate.c_str(), X_OK) == 0) {
      found = true;
      break;
    }
    i = j + 1;
  }
  if (!found) {
    error = describe({ENOENT, std::generic_category()});
    return false;
  }
  // The folder goes in as "$1" and not as part of the script, so spaces, quotes or "$(...)" in its
  // name are not interpreted by the shell. "sh" fills "$0".
  std::string sh = "/bin/sh", c = "-c", script = "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &",
              name = "sh", arg = folder.string();
  char* argv[] = {sh.data(), c.data(), script.data(), name.data(), arg.data(), nullptr};
  pid_t pid = 0;
  utils::ChildEnvironment environment;
  int rc = ::posix_spawn(&pid, sh.c_str(), nullptr, nullptr, argv, environment.envp());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    error = describe({rc, std::generic_category()});
    return false;
  }
  ::waitpid(pid, nullptr, 0);
  return true;
}

DownloadsDir downloads_dir() {
  if (auto home = paths::home_dir()) return {text::to_lossy_utf8((*home / "Downloads").string())};
  // Without a home directory the current one is given, and the second field is set to mark it.
  return {".", true};
}

}  // namespace quorvanta::services::files
