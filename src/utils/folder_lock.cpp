#include "utils/folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace quorvanta::utils {
namespace {

namespace fs = std::filesystem;

std::string pid_text(pid_t pid) {
  return pid > 0 ? std::to_string(pid) : std::string("unknown");
}

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// O_NONBLOCK: a FIFO in the lock file's place must not hold the start; O_NOFOLLOW: nor a link.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The lock file, open for reading only (flock needs no more, and a descriptor open for writing
// would keep the file system from being made read-only under the running program); made when
// it is missing. Something else in its place is moved aside once and the file made again. None
// when the file is missing and cannot be made: nothing can be written in such a folder, so no
// second program could lose anything of this one's.
Fd open_lock_file(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | kOpenFlags, 0600));
    int error = !fd ? errno : 0;
    if (!fd && (error == EROFS || error == EACCES || error == EPERM)) {
      fd.reset(::open(path.c_str(), O_RDONLY | kOpenFlags));
      if (!fd && errno == ENOENT) return fd;
      if (!fd) error = errno;
    }
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
      error = EINVAL;
      fd.reset();
    }
    struct stat st {};
    if (attempt == 0 && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      paths::move_aside(path);
      continue;
    }
    fail(error, "打开锁文件失败: " + text::quote_path(path.native()));
  }
}

// The pid the holder wrote; 0 when there is none yet.
pid_t holder_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  std::size_t end = 0;
  while (end < static_cast<std::size_t>(n) && buf[end] >= '0' && buf[end] <= '9') ++end;
  pid_t pid = 0;
  if (end == 0 || std::from_chars(buf, buf + end, pid).ec != std::errc()) return 0;
  // Left by an earlier holder when this one could not write its own (a read-only folder).
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return 0;
  return pid;
}

// Writes this process's pid into the locked file `fd`, through a descriptor of its own that is
// closed at once (closing it leaves the lock, which belongs to `fd`'s open file). Without it
// the lock holds all the same: only a second start's message lacks the pid.
void write_pid(const fs::path& path, int fd) {
  const Fd out(::open(path.c_str(), O_WRONLY | kOpenFlags));
  if (!out) return;
  struct stat locked {};
  struct stat opened {};
  if (::fstat(fd, &locked) == 0 && ::fstat(out.get(), &opened) == 0 &&
      locked.st_dev == opened.st_dev && locked.st_ino == opened.st_ino &&
      ::ftruncate(out.get(), 0) == 0) {
    const std::string text = std::to_string(::getpid()) + "\n";
    (void)!::pwrite(out.get(), text.data(), text.size(), 0);
  }
}

}  // namespace

FolderBusy::FolderBusy(pid_t pid, const std::filesystem::path& folder)
    : std::runtime_error(
          fmt::format("another Quorvanta (pid {}) is using {}", pid_text(pid), folder.string())),
      pid_(pid) {}

FolderLock FolderLock::acquire(const std::filesystem::path& folder) {
  paths::ensure_dir(folder);
  const fs::path path = folder / kLockFile;
  Fd lock = open_lock_file(path);
  if (!lock) return FolderLock(folder, std::move(lock));
  const int fd = lock.get();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      lock.reset();
      fail(error, "锁定配置目录失败: " + text::quote_path(path.native()));
    }
    // The holder writes its pid as soon as it has the lock; a start that comes in between
    // waits a moment for it.
    pid_t pid = holder_pid(fd);
    for (int i = 0; pid == 0 && i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = holder_pid(fd);
    }
    lock.reset();
    throw FolderBusy(pid, folder);
  }
  write_pid(path, fd);
  return FolderLock(folder, std::move(lock));
}

}  // namespace quorvanta::utils
