/*
 * Builds the report of a fatal error and writes it to the log, standard error and a file in the
 * home directory. Both ways in, fatal and the terminate hook, call write_crash_report and then
 * abort. The file comes last because its steps can give up early, when no home is set or the open
 * fails, and by then the report is already out.
 */
#include "app/crash_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "base/build_info.hpp"
#include "utils/fd.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kProgram);

namespace quorvanta::app {

// A variable set to an empty string counts as unset.
std::string issue_tracker_url() {
  const char* v = std::getenv("QUORVANTA_ISSUE_URL");
  return v && *v ? v : "https://quorvanta.example/issues";
}

// With a.cpp, 12, 5 and the message "bad", Location is a.cpp:12:5 and Error is "thread failed at
// a.cpp:12:5:", then "bad" on its own line. A null message leaves out the colon and the second
// line.
std::string crash_report_text(std::string_view file, unsigned line, unsigned column,
                              const std::string* message) {
  std::string location = fmt::format("{}:{}:{}", file, line, column);
  std::string description = "thread failed at " + location;
  if (message) description += ":\n" + *message;
  return fmt::format(
      "Quorvanta Application Crash Report\nVersion: {}\nPlatform: {}\nArchitecture: {}\n"
      "Location: {}\nError: {}\n\nPlease report this issue at: {}",
      base::kVersion, base::kOs, base::kArch, location, description, issue_tracker_url());
}

void write_crash_report(std::string_view file, unsigned line, unsigned column,
                        const std::string* message) {
  std::string report = crash_report_text(file, line, column, message);
  QLOG_ERROR("Application panic: {}", report);
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);

  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  if (!home) return;
  std::string path = std::string(home) + "/.quorvanta_crash.log";
  // O_APPEND keeps earlier entries, and O_NOFOLLOW makes the open fail when the path is a symbolic
  // link.
  const utils::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  // Reports can carry the text of a failed statement: a file an earlier version left open to
  // others is narrowed too.
  [[maybe_unused]] int private_mode = ::fchmod(fd.get(), 0600);
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tm);
  std::string entry = std::string(stamp) + "\n" + report + "\n" + std::string(80, '=') + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd.get(), entry.data(), entry.size());
}

void fatal(const char* file, unsigned line, unsigned column, const std::string& message) {
  write_crash_report(file, line, column, &message);
  std::abort();
}

void install_crash_hook() {
  std::set_terminate([] {
    std::string message;
    bool has_message = false;
    // Null when std::terminate was called with no exception in flight; the report then has no
    // message, as for an exception not derived from std::exception.
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
        has_message = true;
      } catch (...) {
      }
    }
    // The location given is this hook, not the place of the throw.
    write_crash_report(__FILE__, __LINE__, 0, has_message ? &message : nullptr);
    std::abort();
  });
}

}  // namespace quorvanta::app
