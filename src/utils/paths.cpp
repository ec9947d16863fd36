/*
 * Finds the program's per-user folders, creates folders, replaces files atomically, and keeps
 * relative paths inside a base folder. Folder lookup prefers absolute environment variables, then
 * the home folder, and yields nothing when neither is known. A replacement goes through a
 * temporary file beside the target, which is synced and then renamed over it; the process id and
 * instance in its name later let remove_stale_temporaries tell leftovers from files in use. The
 * containment checks share resolve_links, so they compare real locations rather than spellings.
 * Most failures are thrown, while read_file reports them through its result and error text.
 */
#include "utils/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::utils::paths");

namespace fs = std::filesystem;

namespace quorvanta::paths {
namespace {

using utils::Fd;

constexpr std::string_view kAppFolder = "quorvanta";

// Reads errno, so it has to run before any call that could overwrite the value.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::string quoted(const fs::path& p) {
  return text::quote_path(p.native());
}

// An environment variable holding an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, and so does a relative path below, which would otherwise
  // make the result depend on the current directory.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, hence the fixed starting size.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // From 16384 bytes the buffer can double six times, to 1048576; an ERANGE at that size falls
    // through to the failure test.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
      return std::nullopt;
    // pw_dir points into buffer, so the path takes its own copy before the buffer goes away.
    fs::path p(found->pw_dir);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  }
}

// The fallback is used only under the home folder: with XDG_CACHE_HOME=/x the cache is
// /x/quorvanta, without it and with HOME=/home/u it is /home/u/.cache/quorvanta.
std::optional<fs::path> xdg_dir(const char* variable, const fs::path& fallback) {
  if (auto base = absolute_env(variable)) return *base / kAppFolder;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback / kAppFolder;
}

// Tries the deepest folder first and climbs to the parent only on ENOENT. For /a/b/c with just /a
// present, c fails, the recursive call makes b, and c is tried again. Folders that already exist
// keep their mode; only those made here get 0700.
void make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The mode must not depend on the process's file-creation mask.
    if (::chmod(dir.c_str(), 0700) != 0)
      throw std::system_error(last_error(), "设置目录权限失败: " + quoted(dir));
    return;
  }
  // Saved now because stat and the recursive call can change errno.
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as that folder; a plain file or a
    // dangling link ends in the error below.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                            "创建目录失败: " + quoted(dir));
  }
  fs::path parent = dir.parent_path();
  // The comparison with dir stops the recursion at the root, which is its own parent.
  if (err == ENOENT && !parent.empty() && parent != dir) {
    make_dir(parent);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      if (::chmod(dir.c_str(), 0700) != 0)
        throw std::system_error(last_error(), "设置目录权限失败: " + quoted(dir));
      return;
    }
    err = errno;
    // Someone else created the name between the two mkdir calls; the new pass accepts it if it is
    // a folder.
    if (err == EEXIST) return make_dir(dir);
  }
  throw std::system_error(std::error_code(err, std::generic_category()),
                          "创建目录失败: " + quoted(dir));
}

// One write may take only part of the bytes, so the loop goes on from where it stopped. On false,
// errno still holds the reason for the caller's last_error.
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

// A bare name such as "a.json" has an empty parent, which cannot be opened as a folder; "." stands
// for it.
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

// Temporary names: "." + target name + kTempMark + "<pid>-<instance:8 hex><unique:8 hex>".
constexpr std::string_view kTempMark = ".tmp-";
// With the cut, a name has at most 1 + 200 + 5 + 10 + 1 + 16 = 233 bytes (dot, target, mark, pid,
// dash, hex digits), below the usual limit of 255.
constexpr std::size_t kTempNameKeep = 200;

// Tells this process's temporary files from those of an earlier process that had the same id.
std::uint32_t instance_id() {
  // Drawn once per process and then fixed, since owner_gone compares it with the value in file
  // names.
  static const std::uint32_t id = [] {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
  }();
  return id;
}

std::uint32_t next_unique() {
  static std::atomic<std::uint32_t> counter{[] {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
  }()};
  // The step is odd, so the counter passes through all 2^32 values before one repeats. Relaxed
  // order is enough because only the uniqueness of the value matters.
  return counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed);
}

struct TempOwner {
  pid_t pid;
  std::uint32_t instance;
};

// Lower case only, as the {:08x} format in create_temp_file writes it.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The process that made a temporary file, read from its name; nothing for other names.
std::optional<TempOwner> temp_owner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  // The last mark counts, because the target's own name may contain one: in ".a.tmp-b.tmp-12-"
  // plus 16 hex digits the pid is 12. A mark before position 2 would leave no target name after
  // the dot.
  auto mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempMark.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  std::string_view pid_text = rest.substr(0, dash), id = rest.substr(dash + 1);
  if (id.size() != 16 || !all_hex(id)) return std::nullopt;
  long long pid = 0;
  auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // The whole text must be a number that fits pid_t. Zero is refused because kill would take it as
  // the caller's process group, not as one process.
  if (ec != std::errc() || p != pid_text.data() + pid_text.size() || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max())
    return std::nullopt;
  std::uint32_t instance = 0;
  // Cannot fail, as all 16 characters were checked above. Only the first eight name the instance;
  // the rest merely made the name unique.
  std::from_chars(id.data(), id.data() + 8, instance, 16);
  return TempOwner{static_cast<pid_t>(pid), instance};
}

// Whether the process that made a temporary file has ended. A process of another user counts
// as running; an id reused by this process counts as ended when the instance differs.
bool owner_gone(const TempOwner& owner) {
  if (owner.pid == ::getpid()) return owner.instance != instance_id();
  // Signal 0 delivers nothing and only tests whether the process exists. If an unrelated process
  // has since received the id, the file is kept.
  return ::kill(owner.pid, 0) != 0 && errno == ESRCH;
}

[[noreturn]] void refuse(const fs::path& relative) {
  throw std::invalid_argument("路径不在允许的目录内: " + quoted(relative));
}

// The path with every symbolic link resolved, dangling ones included (weakly_canonical stops
// at those and would let a link to a missing file outside pass). Nothing on error or a loop.
std::optional<fs::path> resolve_links(fs::path p) {
  std::error_code ec;
  // Each pass replaces one link that weakly_canonical left in place; the limit ends chains that
  // never settle.
  for (int hops = 0; hops < 40; ++hops) {
    p = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    // The existing prefix is now free of links; the first missing component may be a link.
    fs::path prefix;
    auto it = p.begin();
    for (; it != p.end(); ++it) {
      fs::path next = prefix / *it;
      fs::file_status st = fs::symlink_status(next, ec);
      // Nothing below a missing component can be a link, so the path is final. The type is tested
      // before ec because a missing entry may set the error code too.
      if (st.type() == fs::file_type::not_found) return p;
      if (ec) return std::nullopt;
      if (fs::is_symlink(st)) break;
      prefix = std::move(next);
    }
    if (it == p.end()) return p;
    fs::path link = fs::read_symlink(prefix / *it, ec);
    if (ec) return std::nullopt;
    // A relative link counts from the folder that holds it. With /b/l pointing to the missing
    // ../out, /b/l/x becomes /b/../out/x, and the next pass turns that into /out/x.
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
  // "a/b/" has an empty last component and is handled as "a/b"; "/" stays as it is.
  fs::path p = dir.filename().empty() && dir.has_parent_path() ? dir.parent_path() : dir;
  make_dir(p);
}

// The file is created in the target's own folder so that a later rename stays within one file
// system and can replace the target in one step. The caller owns the returned descriptor and has
// to remove the file.
TempFile create_temp_file(const fs::path& target, mode_t mode) {
  const fs::path folder = folder_of(target);
  // The target's name keeps the temporary file recognisable; a long one is cut so that the
  // whole name stays within the file system's limit.
  std::string name = target.filename().string();
  if (name.size() > kTempNameKeep) name.resize(kTempNameKeep);
  const std::string prefix = "." + name + std::string(kTempMark);
  for (int attempt = 0;; ++attempt) {
    fs::path temp =
        folder / fmt::format("{}{}-{:08x}{:08x}", prefix, ::getpid(), instance_id(), next_unique());
    // O_EXCL makes an existing name fail instead of being reused. The process's mask can still
    // narrow the mode here, which is why AtomicFileWriter sets it again.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return {fd, std::move(temp)};
    // Only a name already taken is worth another try, with a new unique part each time; the
    // seventeenth clash is reported like any other error.
    if (errno != EEXIST || attempt >= 16)
      throw FileError(FileError::Step::OpenTemp, "创建临时文件失败: " + quoted(temp), last_error(),
                      temp);
  }
}

bool is_temp_name(std::string_view name) {
  return temp_owner(name).has_value();
}

std::size_t remove_stale_temporaries(const fs::path& dir,
                                     std::initializer_list<std::string_view> legacy_names) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that cannot be opened gives 0, and an error while listing ends the loop with the
  // count so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool stale = false;
    if (auto owner = temp_owner(name)) {
      stale = owner_gone(*owner);
    } else {
      // Legacy names carry no owner, so an exact match is enough to delete; callers must pass only
      // names that no running process still uses.
      for (auto legacy : legacy_names) stale = stale || name == legacy;
    }
    if (!stale) continue;
    struct stat st {};
    const fs::path path = dir / name;
    // lstat looks at the entry itself, so links and folders with a matching name are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      QLOG_INFO("已删除遗留的临时文件: {}", quoted(path));
    } else {
      QLOG_WARN("无法删除遗留的临时文件 {}: {}", quoted(path), last_error().message());
    }
  }
  return removed;
}

// If write or commit throws, the temporary file is already gone and the target keeps its old
// content.
void atomic_write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  AtomicFileWriter writer(path, mode);
  writer.write(bytes);
  writer.commit();
}

AtomicFileWriter::AtomicFileWriter(fs::path path, mode_t mode) : path_(std::move(path)) {
  TempFile temp = create_temp_file(path_, mode);
  fd_.reset(temp.fd);
  temp_ = std::move(temp.path);
  // Sets the exact mode regardless of the process's mask. A constructor that throws runs no
  // destructor, so fail has to do the cleaning up here.
  if (::fchmod(fd_.get(), mode) != 0)
    fail(FileError::Step::OpenTemp, "设置临时文件权限失败: ", temp_);
}

AtomicFileWriter::~AtomicFileWriter() {
  fd_.reset();
  // A writer dropped without commit leaves the target untouched.
  if (!committed_) ::unlink(temp_.c_str());
}

// From the open on the temporary file is ours: a step before the rename that fails removes it.
void AtomicFileWriter::fail(FileError::Step step, const char* what, const fs::path& shown) {
  // Taken first, since the close and unlink that follow can change errno.
  std::error_code code = last_error();
  fd_.reset();
  ::unlink(temp_.c_str());
  committed_ = true;  // nothing left to remove
  throw FileError(step, what + quoted(shown), code, shown);
}

// A failure ends the writer: its descriptor is closed and its file removed, so neither write nor
// commit may follow.
void AtomicFileWriter::write(std::string_view bytes) {
  if (!write_all(fd_.get(), bytes)) fail(FileError::Step::WriteTemp, "写入临时文件失败: ", temp_);
}

void AtomicFileWriter::commit() {
  using Step = FileError::Step;
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(fd_.get()) != 0) fail(Step::SyncTemp, "同步临时文件失败: ", temp_);
  if (!fd_.close()) fail(Step::WriteTemp, "关闭临时文件失败: ", temp_);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) fail(Step::Rename, "重命名文件失败: ", path_);
  // The temporary name no longer exists, so the destructor must not unlink it.
  committed_ = true;

  fs::path folder = folder_of(path_);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename itself durable. The new content is already in place, so a
  // failure is logged rather than thrown as if the write had not happened.
  if (dir.get() < 0 || ::fsync(dir.get()) != 0)
    QLOG_WARN("同步目录失败: {}: {}", quoted(folder), last_error().message());
}

fs::path move_aside(const fs::path& path) {
  fs::path base = path;
  base += ".corrupt-" + utc_stamp();
  fs::path aside = base;
  struct stat st {};
  // The stamp has a resolution of one second, so a second file moved in that second gets "-1", the
  // next "-2". lstat also sees dangling links as taken names.
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) {
    aside = base;
    aside += "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0)
    throw FileError(FileError::Step::Rename, "重命名文件失败: " + quoted(path), last_error(), path);
  QLOG_WARN("无法读取的文件已移至: {} -> {}", quoted(path), quoted(aside));
  return aside;
}

fs::path resolve_inside(const fs::path& base, const fs::path& relative) {
  // Joining a rooted path to root would discard root altogether.
  if (relative.has_root_path()) refuse(relative);
  // Refused even where the result would stay inside, as in "a/../b".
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
    // Comparing components keeps /data/app2/x out of /data/app, which a comparison of the strings
    // would let in. The base folder itself passes.
    if (t == target->end() || *r != *t) refuse(relative);
  }
  return *target;
}

fs::path resolve_entry_inside(const fs::path& base, const fs::path& relative) {
  // Checks the full path first, so an entry that links outside the base is refused. The path
  // returned below resolves only the folder and keeps the last name as given, so the caller acts
  // on a link itself and not on its target.
  resolve_inside(base, relative);
  fs::path folder = relative.parent_path();
  fs::path name = relative.filename();
  // "a/" and "." name no entry of their own, so the resolved folder is the answer.
  if (name.empty() || name == ".") return resolve_inside(base, relative);
  if (folder.empty()) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(base, ec);
    if (ec) refuse(relative);
    return root / name;
  }
  return resolve_inside(base, folder) / name;
}

bool is_core_secret_file(const fs::path& path) {
  auto config = config_dir();
  if (!config) return false;
  std::error_code ec;
  // Both sides are resolved, so a link that leads to one of the two files is recognised under
  // another name. Returns false as well when the path cannot be resolved.
  auto target = resolve_links(fs::absolute(path, ec));
  if (ec || !target) return false;
  for (const char* name : {"connections.json", "encryption.key"}) {
    auto secret = resolve_links(*config / name);
    if (secret && *secret == *target) return true;
  }
  return false;
}

fs::path user_temp_dir() {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) {
    dir = fs::path(runtime) / kAppFolder;
  } else {
    auto cache = cache_dir();
    if (!cache) throw std::runtime_error("无法确定临时目录");
    dir = *cache / "tmp";
  }
  try {
    ensure_dir(dir);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("创建临时目录失败: {}: {}", quoted(dir), e.what()));
  }
  struct stat st {};
  // ensure_dir accepts a link to a folder; lstat does not follow it, so such a link is refused
  // here, as is a folder owned by another user.
  if (::lstat(dir.c_str(), &st) != 0)
    throw std::runtime_error(
        fmt::format("读取临时目录失败: {}: {}", quoted(dir), last_error().message()));
  if (!S_ISDIR(st.st_mode))
    throw std::runtime_error(fmt::format("临时目录不是文件夹: {}", quoted(dir)));
  if (st.st_uid != ::geteuid())
    throw std::runtime_error(fmt::format("临时目录不属于当前用户: {}", quoted(dir)));
  return dir;
}

namespace {

// What a file that is not a regular one is, in a refusal.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

std::string not_regular(mode_t mode) {
  return std::string("not a regular file: ") + kind_of(mode);
}

}  // namespace

// Appends to out without clearing it, and bytes read before a failure stay there. error is set
// only when the result is false.
bool read_file(const std::filesystem::path& path, std::string& out, std::string& error) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a peer; O_NOFOLLOW: a link is
  // refused, not read through.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Kept for the message below, as lstat may overwrite errno.
    const int err = errno;
    struct stat st {};
    // A link (ELOOP), a socket (ENXIO) or anything else that is there but is no regular file.
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      error = not_regular(st.st_mode);
      return false;
    }
    error = std::error_code(err, std::generic_category()).message();
    return false;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file tested is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    error = last_error().message();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = not_regular(st.st_mode);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = last_error().message();
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quorvanta::paths
