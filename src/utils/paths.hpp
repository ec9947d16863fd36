#pragma once
// The user's folders (XDG), crash-safe file replacement and the policy for paths that come
// from the interface.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "utils/fd.hpp"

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

// A failed step of a file operation, with the system error that caused it and the path the
// step worked on (the temporary file, the target or its folder).
class FileError : public std::runtime_error {
 public:
  enum class Step : std::uint8_t {
    OpenTemp,   // creating the temporary file
    WriteTemp,  // writing the bytes
    SyncTemp,   // fsync of the temporary file
    Rename,     // moving it over the target (target unchanged)
  };

  FileError(Step step, const std::string& message, std::error_code code, std::filesystem::path path)
      : std::runtime_error(message), step_(step), code_(code), path_(std::move(path)) {}

  Step step() const noexcept { return step_; }
  const std::error_code& code() const noexcept { return code_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Step step_;
  std::error_code code_;
  std::filesystem::path path_;
};

// A new, empty temporary file in the folder of `target`, open for writing. Its name,
// ".<target name>.tmp-<pid>-<instance><random>", is taken with O_EXCL, so no other writer and
// no file of the user's is ever reused. Throws FileError (Step::OpenTemp).
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};
TempFile create_temp_file(const std::filesystem::path& target, mode_t mode);

// Whether a file name is one create_temp_file makes.
bool is_temp_name(std::string_view name);

// Removes, from `dir` only, the temporary files create_temp_file left behind in processes that
// have ended, and the regular files named in `legacy_names` (fixed temporary names of earlier
// versions). Gives the number removed; a folder that cannot be listed counts as empty.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                     std::initializer_list<std::string_view> legacy_names = {});

// Replaces the file with `bytes` so that after a crash it holds either the old or the new
// content: writes a temporary file of its own in the same folder (create_temp_file), fsyncs
// it, renames it over the target and fsyncs the folder. The file gets exactly `mode`. When a
// step fails the target is untouched and the temporary file is removed. Once the rename has
// happened the write counts as done: a failing fsync of the folder is only logged.
void atomic_write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// A file written piece by piece into a temporary file beside it and moved over the target only
// by commit(), so the target holds either its old content or the whole new one. A writer that
// is destroyed without a commit removes its temporary file. Errors are FileError with the same
// steps and texts as atomic_write_file.
class AtomicFileWriter {
 public:
  // The temporary file is one of create_temp_file's, with exactly `mode`.
  AtomicFileWriter(std::filesystem::path path, mode_t mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view bytes);
  // fsync, close, rename over the target, fsync of the folder.
  void commit();
  // Where the bytes go until commit(), for a writer that opens the file by its name itself.
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  [[noreturn]] void fail(FileError::Step step, const char* what,
                         const std::filesystem::path& shown);

  std::filesystem::path path_;
  std::filesystem::path temp_;
  utils::Fd fd_;
  bool committed_ = false;
};

// Renames an unreadable file to "<name>.corrupt-<YYYYMMDDTHHMMSSZ>" (UTC, with "-N" added when
// that name is taken), logs a warning and gives the new path. Throws FileError (Step::Rename).
std::filesystem::path move_aside(const std::filesystem::path& path);

// The path a relative interface path names inside `base`, with symbolic links resolved.
// Refuses absolute paths, ".." components and anything that resolves outside `base`, with
// std::invalid_argument("路径不在允许的目录内: <quoted path>").
std::filesystem::path resolve_inside(const std::filesystem::path& base,
                                     const std::filesystem::path& relative);

// The directory entry a relative interface path names inside `base`: its folder with links
// resolved, joined with its last component as given, so that removing or replacing it acts on
// a link itself. The path with every link resolved must pass resolve_inside as well.
std::filesystem::path resolve_entry_inside(const std::filesystem::path& base,
                                           const std::filesystem::path& relative);

// Whether the path (links resolved) is one of the core's own secret files: connections.json
// or the encryption key file in the configuration folder.
bool is_core_secret_file(const std::filesystem::path& path);

// The application's temporary folder of this user: $XDG_RUNTIME_DIR/quorvanta when
// XDG_RUNTIME_DIR is absolute, else cache_dir()/tmp. Created 0700 when missing; throws
// std::runtime_error when it cannot be had, is not a folder or is not owned by this user.
std::filesystem::path user_temp_dir();

// Reads the whole file into `out`; on failure gives false and the system error text. Only a
// regular file is read: the last component is not followed when it is a symbolic link, and a
// FIFO, device, socket or folder is refused without waiting on it ("not a regular file: a FIFO").
bool read_file(const std::filesystem::path& path, std::string& out, std::string& error);

}  // namespace quorvanta::paths
