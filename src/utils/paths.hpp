#pragma once
// The user's folders (XDG), crash-safe file replacement and the policy for paths that come
// from the interface.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvanta::paths {

// HOME when set to an absolute path, else the home folder of the process's user in the user
// database; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME/quorvanta (~/.config/quorvanta when unset or not absolute).
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME/quorvanta (~/.local/share/quorvanta).
std::optional<std::filesystem::path> data_dir();
// $XDG_CACHE_HOME/quorvanta (~/.cache/quorvanta).
std::optional<std::filesystem::path> cache_dir();
// data_dir()/logs.
std::optional<std::filesystem::path> logs_dir();
// cache_dir()/video_previews.
std::optional<std::filesystem::path> video_previews_dir();
// cache_dir()/quorvanta_updates: downloaded update packages.
std::optional<std::filesystem::path> update_downloads_dir();

// Creates the folder and its missing parents, each with mode 0700. An existing folder is
// fine; anything else in the way, or a failing mkdir, throws std::system_error.
void ensure_dir(const std::filesystem::path& dir);

// A failed step of a file operation, with the system error that caused it.
class FileError : public std::runtime_error {
 public:
  enum class Step : std::uint8_t {
    OpenTemp,    // creating or truncating the temporary file
    WriteTemp,   // writing the bytes
    SyncTemp,    // fsync of the temporary file
    Rename,      // moving it over the target (target unchanged)
    SyncFolder,  // fsync of the folder (target already replaced)
  };

  FileError(Step step, const std::string& message, std::error_code code)
      : std::runtime_error(message), step_(step), code_(code) {}

  Step step() const noexcept { return step_; }
  const std::error_code& code() const noexcept { return code_; }

 private:
  Step step_;
  std::error_code code_;
};

// Replaces the file with `bytes` so that after a crash it holds either the old or the new
// content: writes a temporary file in the same folder ("<name>.tmp"), fsyncs it, renames it
// over the target and fsyncs the folder. The file gets exactly `mode`. When a step before the
// rename fails the target is untouched and the temporary file is removed. Writers of one
// target must not run concurrently.
void atomic_write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The same through a temporary path chosen by the caller (in the same folder as the target).
void atomic_write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       const std::filesystem::path& temp_path);

// Renames an unreadable file to "<name>.corrupt-<YYYYMMDDTHHMMSSZ>" (UTC, with "-N" added when
// that name is taken), logs a warning and gives the new path. Throws FileError (Step::Rename).
std::filesystem::path move_aside(const std::filesystem::path& path);

// The path a relative interface path names inside `base`, with symbolic links resolved.
// Refuses absolute paths, ".." components and anything that resolves outside `base`, with
// std::invalid_argument("路径不在允许的目录内: <quoted path>").
std::filesystem::path resolve_inside(const std::filesystem::path& base,
                                     const std::filesystem::path& relative);

// Reads the whole file into `out`; on failure gives false and the system error text.
bool read_file(const std::filesystem::path& path, std::string& out, std::string& error);

}  // namespace quorvanta::paths
