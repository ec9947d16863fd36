#pragma once
// The backend log: backend.log in the logs folder, begun anew at each start with a session
// banner, then one line per record that passes the filter.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanta::log {

// The filter variable of the environment.
inline constexpr const char* kFilterVariable = "QUORVANTA_LOG";

// Sets up the backend log in `logs_dir` (nothing: the data folder could not be determined).
// Reports its progress and its failures on standard error (standard output carries only the
// interface line); throws
// std::runtime_error with the failed step's text.
void init_backend_logger(const std::optional<std::filesystem::path>& logs_dir);

// One record line as the file holds it (without the final line feed).
std::string format_record_line(std::string_view time, std::string_view level,
                               std::string_view target, std::string_view file, unsigned line,
                               std::string_view message);

}  // namespace quorvanta::log
