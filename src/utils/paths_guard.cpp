#include "utils/paths_guard.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace fs = std::filesystem;

namespace quorvanta::paths {
namespace {

std::string quoted(const fs::path& p) {
  return text::quote_path(p.native());
}

[[noreturn]] void fail_errno(const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), quoted(p));
}

std::string too_large(const fs::path& p, std::uint64_t limit) {
  return fmt::format("文件过大: {} (超过 {} 字节的上限)", quoted(p), limit);
}

// The parent of a process, from the fourth field of /proc/<pid>/stat; 0 when unknown.
long parent_of(long pid) {
  std::string stat;
  std::string error;
  if (!read_file(fmt::format("/proc/{}/stat", pid), stat, error)) return 0;
  // The command name in parentheses may hold anything; the fields after its last ")" do not.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  long parent = 0;
  const char* begin = stat.data() + close + 4;  // ") S " then the parent
  std::from_chars(begin, stat.data() + stat.size(), parent);
  return parent;
}

// Whether a component of a /proc path names this process, one of its threads or one of the
// processes it started (the web view's, the opener's), which inherit its secrets.
bool is_own_task(std::string_view part) {
  if (part == "self" || part == "thread-self") return true;
  long n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size() || n <= 0) return false;
  const long self = static_cast<long>(::getpid());
  struct stat st {};
  if (n == self || ::stat(fmt::format("/proc/self/task/{}", n).c_str(), &st) == 0) return true;
  for (int depth = 0; depth < 64 && n > 1; ++depth) {
    n = parent_of(n);
    if (n == self) return true;
  }
  return false;
}

// Whether the open file lies on a proc file system under an entry of this process: its
// environment, memory and descriptors carry what the interface must never see.
bool is_own_proc_entry(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return true;
  if (sfs.f_type != PROC_SUPER_MAGIC) return false;
  char where[4096];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), where, sizeof where - 1);
  if (n <= 0) return true;
  for (const auto& part : fs::path(std::string(where, static_cast<std::size_t>(n))))
    if (is_own_task(part.native())) return true;
  return false;
}

void refuse_secret(const fs::path& p) {
  throw ReadRefused(fmt::format("不允许访问应用的密钥文件: {}", quoted(p)));
}

}  // namespace

bool holds_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

std::string nul_refusal() {
  return "路径中不能含有空字符 (U+0000)";
}

bool is_core_secret_inode(const struct stat& st) {
  auto config = config_dir();
  if (!config) return false;
  for (const char* name : {"connections.json", "encryption.key"}) {
    struct stat secret {};
    if (::stat((*config / name).c_str(), &secret) == 0 && secret.st_dev == st.st_dev &&
        secret.st_ino == st.st_ino)
      return true;
  }
  return false;
}

bool names_core_secret(const fs::path& path) {
  if (is_core_secret_file(path)) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && is_core_secret_inode(st);
}

void check_write_target(std::string_view path) {
  if (holds_nul(path)) throw ReadRefused(nul_refusal());
  const fs::path p{std::string(path)};
  if (names_core_secret(p)) refuse_secret(p);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw ReadRefused(fmt::format("不是普通文件: {}", quoted(p)));
}

std::string GuardedFile::read_all(std::uint64_t limit) {
  std::string out;
  if (size_ > 0 && size_ <= limit) out.reserve(static_cast<std::size_t>(size_));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (out.size() + static_cast<std::size_t>(n) > limit)
      throw ReadRefused(fmt::format("文件过大: 超过 {} 字节的上限", limit));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

GuardedFile open_guarded(const fs::path& path, std::uint64_t limit) {
  if (holds_nul(path.native())) throw ReadRefused(nul_refusal());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail_errno(path);
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), quoted(path));
  if (!S_ISREG(st.st_mode)) throw ReadRefused(fmt::format("不是普通文件: {}", quoted(path)));
  if (is_core_secret_inode(st)) refuse_secret(path);

  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail_errno(path);
  GuardedFile file(fd, 0);
  if (::fstat(fd, &st) != 0) fail_errno(path);
  if (!S_ISREG(st.st_mode)) throw ReadRefused(fmt::format("不是普通文件: {}", quoted(path)));
  if (is_core_secret_inode(st)) refuse_secret(path);
  if (is_own_proc_entry(fd))
    throw ReadRefused(fmt::format("不允许访问本进程的 /proc 信息: {}", quoted(path)));
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw ReadRefused(too_large(path, limit));
  // Reads of a regular file never block; the flag only kept the open itself from waiting.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return GuardedFile(file.release(), static_cast<std::uint64_t>(st.st_size));
}

std::string read_guarded(const fs::path& path, std::uint64_t limit) {
  return open_guarded(path, limit).read_all(limit);
}

}  // namespace quorvanta::paths
