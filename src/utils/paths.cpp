#include "utils/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::utils::paths");

namespace fs = std::filesystem;

namespace quorvanta::paths {
namespace {

constexpr std::string_view kAppFolder = "quorvanta";

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::string quoted(const fs::path& p) {
  return text::quote_path(p.native());
}

// An environment variable holding an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
      return std::nullopt;
    fs::path p(found->pw_dir);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  }
}

std::optional<fs::path> xdg_dir(const char* variable, const fs::path& fallback) {
  if (auto base = absolute_env(variable)) return *base / kAppFolder;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback / kAppFolder;
}

void make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The mode must not depend on the process's file-creation mask.
    if (::chmod(dir.c_str(), 0700) != 0)
      throw std::system_error(last_error(), "设置目录权限失败: " + quoted(dir));
    return;
  }
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                            "创建目录失败: " + quoted(dir));
  }
  fs::path parent = dir.parent_path();
  if (err == ENOENT && !parent.empty() && parent != dir) {
    make_dir(parent);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      if (::chmod(dir.c_str(), 0700) != 0)
        throw std::system_error(last_error(), "设置目录权限失败: " + quoted(dir));
      return;
    }
    err = errno;
    if (err == EEXIST) return make_dir(dir);
  }
  throw std::system_error(std::error_code(err, std::generic_category()),
                          "创建目录失败: " + quoted(dir));
}

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether that succeeded.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

fs::path folder_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

[[noreturn]] void refuse(const fs::path& relative) {
  throw std::invalid_argument("路径不在允许的目录内: " + quoted(relative));
}

// The path with every symbolic link resolved, dangling ones included (weakly_canonical stops
// at those and would let a link to a missing file outside pass). Nothing on error or a loop.
std::optional<fs::path> resolve_links(fs::path p) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    p = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    // The existing prefix is now free of links; the first missing component may be a link.
    fs::path prefix;
    auto it = p.begin();
    for (; it != p.end(); ++it) {
      fs::path next = prefix / *it;
      fs::file_status st = fs::symlink_status(next, ec);
      if (st.type() == fs::file_type::not_found) return p;
      if (ec) return std::nullopt;
      if (fs::is_symlink(st)) break;
      prefix = std::move(next);
    }
    if (it == p.end()) return p;
    fs::path link = fs::read_symlink(prefix / *it, ec);
    if (ec) return std::nullopt;
    fs::path next = link.is_absolute() ? link : prefix / link;
    for (auto rest = std::next(it); rest != p.end(); ++rest)
      if (!rest->empty()) next /= *rest;
    p = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  return passwd_home();
}

std::optional<fs::path> config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}
std::optional<fs::path> data_dir() {
  return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share");
}
std::optional<fs::path> cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::optional<fs::path> logs_dir() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

std::optional<fs::path> video_previews_dir() {
  auto cache = cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "video_previews";
}

std::optional<fs::path> update_downloads_dir() {
  auto cache = cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "quorvanta_updates";
}

void ensure_dir(const fs::path& dir) {
  if (dir.empty())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "创建目录失败: \"\"");
  fs::path p = dir.filename().empty() && dir.has_parent_path() ? dir.parent_path() : dir;
  make_dir(p);
}

void atomic_write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path temp = path;
  temp += ".tmp";
  atomic_write_file(path, bytes, mode, temp);
}

void atomic_write_file(const fs::path& path, std::string_view bytes, mode_t mode,
                       const fs::path& temp_path) {
  using Step = FileError::Step;
  Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0)
    throw FileError(Step::OpenTemp, "创建临时文件失败: " + quoted(temp_path), last_error());

  // From here on the temporary file is ours: remove it when a step before the rename fails.
  auto fail = [&](Step step, const char* what, const fs::path& shown) {
    std::error_code code = last_error();
    ::unlink(temp_path.c_str());
    throw FileError(step, what + quoted(shown), code);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(Step::OpenTemp, "设置临时文件权限失败: ", temp_path);
  if (!write_all(fd.get(), bytes)) fail(Step::WriteTemp, "写入临时文件失败: ", temp_path);
  if (::fsync(fd.get()) != 0) fail(Step::SyncTemp, "同步临时文件失败: ", temp_path);
  if (!fd.close()) fail(Step::WriteTemp, "关闭临时文件失败: ", temp_path);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) fail(Step::Rename, "重命名文件失败: ", path);

  fs::path folder = folder_of(path);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0)
    throw FileError(Step::SyncFolder, "同步目录失败: " + quoted(folder), last_error());
}

fs::path move_aside(const fs::path& path) {
  fs::path base = path;
  base += ".corrupt-" + utc_stamp();
  fs::path aside = base;
  struct stat st {};
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) {
    aside = base;
    aside += "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0)
    throw FileError(FileError::Step::Rename, "重命名文件失败: " + quoted(path), last_error());
  QLOG_WARN("无法读取的文件已移至: {} -> {}", quoted(path), quoted(aside));
  return aside;
}

fs::path resolve_inside(const fs::path& base, const fs::path& relative) {
  if (relative.has_root_path()) refuse(relative);
  for (const auto& part : relative)
    if (part == "..") refuse(relative);

  std::error_code ec;
  fs::path root = fs::weakly_canonical(base, ec);
  if (ec) refuse(relative);
  auto target = resolve_links(root / relative);
  if (!target) refuse(relative);

  // Component-wise prefix test; a trailing empty component of `root` does not count.
  auto r = root.begin();
  auto t = target->begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (t == target->end() || *r != *t) refuse(relative);
  }
  return *target;
}

bool read_file(const std::filesystem::path& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace quorvanta::paths
