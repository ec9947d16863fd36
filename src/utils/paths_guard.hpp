#pragma once
// The guard on files the interface names for reading, copying or writing: only regular files
// (of a bounded size, for reading), never the core's own secret files nor this process's own
// /proc entries.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace quorvanta::paths {

// The largest file the interface may read whole: the command channel carries no larger body.
inline constexpr std::uint64_t kReadLimit = 64ull << 20;

// A file the guard refuses; what() says why in the system's words.
class ReadRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Whether a path text holds U+0000: the system would see only the part before it.
bool holds_nul(std::string_view path);
// The refusal of such a path: "路径中不能含有空字符 (U+0000)".
std::string nul_refusal();

// Whether the metadata are those of connections.json or the encryption key file in the
// configuration folder, compared by device and inode so that links and hard links count.
bool is_core_secret_inode(const struct stat& st);
// Whether the path names connections.json or the encryption key file: by name with links
// resolved, or by device and inode.
bool names_core_secret(const std::filesystem::path& path);

// The guard on a file the interface names for writing: refuses (ReadRefused) a path holding
// U+0000, the core's secret files (names_core_secret) and an existing entry, links followed,
// that is neither a regular file nor a folder (the rename over it would replace a device or
// a FIFO). The reason is "路径中不能含有空字符 (U+0000)", "不允许访问应用的密钥文件: <quoted
// path>" or "不是普通文件: <quoted path>".
void check_write_target(std::string_view path);

// A descriptor of a file the guard let through; closed with the object.
class GuardedFile {
 public:
  explicit GuardedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  GuardedFile(GuardedFile&& other) noexcept = default;
  GuardedFile& operator=(GuardedFile&&) = delete;

  int fd() const { return fd_.get(); }
  // Gives up the descriptor, which the caller now closes.
  int release() { return fd_.release(); }
  // The size the system reported when the file was opened.
  std::uint64_t size() const { return size_; }
  // The rest of the file; throws ReadRefused once more than `limit` bytes arrive (files whose
  // reported size is not their length, as under /proc) and std::system_error on a failed read.
  std::string read_all(std::uint64_t limit);

 private:
  utils::Fd fd_;
  std::uint64_t size_;
};

// Opens a file the interface named, for reading. Refuses (ReadRefused) a path holding U+0000,
// anything but a regular file (tested before opening, so no device or FIFO is ever opened, and
// again on the descriptor, opened without blocking), a file larger than `limit`, the core's
// secret files and this process's own /proc entries. A failing system call throws
// std::system_error.
GuardedFile open_guarded(const std::filesystem::path& path, std::uint64_t limit = kReadLimit);

// The whole file through open_guarded.
std::string read_guarded(const std::filesystem::path& path, std::uint64_t limit = kReadLimit);

}  // namespace quorvanta::paths
