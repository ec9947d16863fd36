#pragma once
// File operations of the interface's file commands: existence, metadata, whole-file reads,
// crash-safe writes and the path rules of the application data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "models/file_info.hpp"
#include "utils/paths_guard.hpp"

namespace quorvanta::services::files {

// A failed file operation; what() is the system's description ("... (os error N)").
class FileOpError : public std::runtime_error {
 public:
  explicit FileOpError(const std::string& message) : std::runtime_error(message) {}
};

// "<message> (os error N)".
std::string describe(const std::error_code& code);

// Whether the system can read the path's metadata following links.
bool exists(const std::filesystem::path& path);

// Type, size and times following links; throws FileOpError.
models::FileInfo file_info(const std::filesystem::path& path);
// Size 0, both times now, neither file nor folder.
models::FileInfo default_file_info();

// Creates the parent folder of `target` with its missing ancestors; gives the parent (empty
// when there is none). Throws FileOpError.
std::filesystem::path ensure_parent(const std::filesystem::path& target);

// Replaces the file's content through a temporary file in its folder and a rename, so a
// failure part-way leaves the old content intact. An existing file keeps its mode. A target
// paths::check_write_target refuses is left as it is. Throws FileOpError.
void write_file(const std::filesystem::path& target, std::string_view bytes);

// The whole file as UTF-8 text, through the guard on files the interface names (regular files
// up to `limit` bytes, paths::kReadLimit by default, never a secret file or this process's
// /proc entries); throws FileOpError (also for content that is not UTF-8).
std::string read_text(const std::filesystem::path& path, std::uint64_t limit = paths::kReadLimit);

// Creates the folder with its missing ancestors; an existing folder is fine. Throws FileOpError.
void create_dirs(const std::filesystem::path& path);

// Removes the directory entry (never a folder); throws FileOpError.
void remove_file(const std::filesystem::path& path);

// A path of the plain commands: refuses a path holding U+0000 and the core's own secret files
// (by name, links resolved, and by device and inode) with std::invalid_argument
// ("不允许访问应用的密钥文件: <quoted path>").
std::filesystem::path checked_plain_path(std::string_view path);

// A path of the `_env` commands inside `base`: relative, without "..", staying inside after
// links are resolved, neither holding U+0000 nor naming a secret file (std::invalid_argument
// otherwise). An empty text names `base` itself.
std::filesystem::path env_path(const std::filesystem::path& base, std::string_view relative);
// The same rule, giving the directory entry itself (a link stays a link) for the commands that
// remove or replace it.
std::filesystem::path env_entry(const std::filesystem::path& base, std::string_view relative);

// Starts the desktop's folder opener on `folder` without waiting for it; false with the reason
// in `error` when it cannot be started.
bool start_folder_opener(const std::filesystem::path& folder, std::string& error);

// The user's Downloads folder and whether it came from the fallbacks.
struct DownloadsDir {
  std::string path;
  bool fallback = false;
};
DownloadsDir downloads_dir();

}  // namespace quorvanta::services::files
