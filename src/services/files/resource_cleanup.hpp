#pragma once
// Tidying the application's places: old temporary entries, expired log files and empty
// folders of the cache folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvanta::services::cleanup {

// The outcome of one step: a count (or bytes) on success, else the error text.
struct StepResult {
  bool ok = false;
  std::uint64_t value = 0;
  std::string error;
};

// Removes entries of `dir` (top level, not folders) older than `max_age_seconds`. The folder
// must be owned by this user; nothing is removed otherwise.
StepResult clean_temp_entries(const std::filesystem::path& dir, std::int64_t max_age_seconds);

// Removes "*.log" entries of `dir` older than `max_age_seconds`; `keep_open` (the open backend
// log) is emptied in place instead of unlinked.
StepResult clean_expired_logs(const std::optional<std::filesystem::path>& dir,
                              std::int64_t max_age_seconds,
                              const std::optional<std::filesystem::path>& keep_open);

// The size of every file in the tree; folders left empty are removed bottom-up. Throws
// std::system_error.
std::uint64_t dir_size(const std::filesystem::path& dir);

StepResult measure_cache(const std::optional<std::filesystem::path>& dir);

}  // namespace quorvanta::services::cleanup
