#pragma once
// The crash report written for a fatal internal error: an ERROR log record, standard error, and
// an entry in ~/.quorvanta_crash.log; then the process aborts.

#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quorvanta::app {

// The address printed after "Please report this issue at: " (setting QUORVANTA_ISSUE_URL).
std::string issue_tracker_url();

// The report text for a fatal error at file:line:column with an optional message.
std::string crash_report_text(std::string_view file, unsigned line, unsigned column,
                              const std::string* message);

// Writes the report to its three places (best effort after standard error).
void write_crash_report(std::string_view file, unsigned line, unsigned column,
                        const std::string* message);

// Makes std::terminate (an exception escaping a thread, a broken invariant) write the report.
void install_crash_hook();

// A broken invariant: writes the report and aborts.
[[noreturn]] void fatal(const char* file, unsigned line, unsigned column,
                        const std::string& message);

}  // namespace quorvanta::app

// The column of the call site where the compiler can tell it (clang's builtin, or the standard
// source location with GCC); 0 where it cannot.
#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define QV_SOURCE_COLUMN() __builtin_COLUMN()
#endif
#endif
#if !defined(QV_SOURCE_COLUMN) && defined(__cpp_lib_source_location)
#define QV_SOURCE_COLUMN() std::source_location::current().column()
#endif
#if !defined(QV_SOURCE_COLUMN)
#define QV_SOURCE_COLUMN() 0u
#endif

#define QV_FATAL(message) ::quorvanta::app::fatal(__FILE__, __LINE__, QV_SOURCE_COLUMN(), (message))
