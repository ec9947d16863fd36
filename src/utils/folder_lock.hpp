#pragma once
// One program per configuration folder: an exclusive flock(2) on the lock file in it, held for
// the life of the process. The kernel drops the lock when the process ends, however it ends,
// so a crash leaves no stale lock behind; the file itself stays. The holder writes its pid into
// the file, for the message a second program gives.

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/fd.hpp"

namespace quorvanta::utils {

// The lock file's name in the configuration folder.
inline constexpr const char* kLockFile = "quorvanta.lock";

// Another process holds the folder: what() is "another Quorvanta (pid N) is using <folder>".
class FolderBusy : public std::runtime_error {
 public:
  FolderBusy(pid_t pid, const std::filesystem::path& folder);
  // 0 when the holder had not written its pid yet.
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_;
};

class FolderLock {
 public:
  // Takes the lock of `folder`, creating the folder (0700) and the lock file (0600) when they
  // are missing; nothing else in the folder is touched. Throws FolderBusy when another process
  // holds it, std::system_error when the lock file cannot be opened or locked. A lock file that
  // is not a regular file (a link, a FIFO, ...) is moved aside and made again. In a folder
  // that cannot be written to, an existing lock file is locked as it is, and a missing one
  // leaves the folder unlocked (held() false): nothing can be saved there.
  static FolderLock acquire(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept = default;
  FolderLock& operator=(FolderLock&&) = delete;
  // Gives the lock up (closing its file); the process's end does the same.
  ~FolderLock() = default;

  const std::filesystem::path& folder() const { return folder_; }
  bool held() const { return static_cast<bool>(fd_); }

 private:
  FolderLock(std::filesystem::path folder, Fd fd)
      : folder_(std::move(folder)), fd_(std::move(fd)) {}

  std::filesystem::path folder_;
  Fd fd_;
};

}  // namespace quorvanta::utils
