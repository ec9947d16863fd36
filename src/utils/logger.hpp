#pragma once
// Process-wide structured log: levels, targets, the directive filter and the sink.
//
// Every .cpp that logs declares its target once, at file scope near the top: its own module
// path, or one of the fixed module names of utils/log_modules.hpp when all its records carry
// that name (log files show it, filters name it):
//   QLOG_TARGET("Quorvanta::utils::encryption");
//   QLOG_TARGET(quorvanta::log_modules::kUpdater);
// and then logs with QLOG_WARN("text {}", arg). A line written under another of those names
// than the file's target says so:
//   QV_LOG_AS(log_modules::kClient, Debug, "text {}", arg);
// A target that no line logs under does not build (an unused constant under -Werror). A record
// below the process-wide maximum level costs one comparison; its arguments are not formatted.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "utils/log_modules.hpp"

namespace quorvanta::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One formatted record handed to the sink.
struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  std::uint32_t line;
  std::string_view message;
};

// Receives records that passed the filter. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// A filter of comma-separated directives: a bare level ("warn") or "target=level".
// The directive with the longest matching target prefix decides; "off" drops everything.
class Filter {
 public:
  // Parses directive text; nothing when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // WARN and above, with the object-storage client's internals at ERROR.
  static Filter builtin();

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive lets through (0 when none).
  std::uint8_t max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    std::uint8_t level;  // 0 = off
  };
  std::vector<Directive> directives_;  // longest target first
};

// Installs the filter and sink for the process; records before this go nowhere.
void install(Filter filter, std::shared_ptr<Sink> sink);

// A text as a log record carries it: whole up to kRecordLimit (8 KiB), else its first 4 KiB
// (never within a UTF-8 sequence) and its full size in bytes. Answers that echo an argument cut
// it alike.
inline constexpr std::size_t kRecordLimit = 8 * 1024;
std::string cut_record(std::string_view text);
// Removes the sink (tests).
void reset();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled(std::string_view target, Level level);
void emit(Level level, std::string_view target, const char* file, std::uint32_t line,
          fmt::string_view format, fmt::format_args args);

inline bool quick_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}
}  // namespace detail

template <typename... Args>
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           fmt::format_string<Args...> format, Args&&... args) {
  if (!detail::enabled(target, level)) return;
  detail::emit(level, target, file, line, format, fmt::make_format_args(args...));
}

}  // namespace quorvanta::log

// Not [[maybe_unused]]: a file that declares a target and never logs under it is told so.
#define QLOG_TARGET(name) static constexpr const char* qlog_target_ = name

#define QLOG_AT(level, ...)                                                          \
  do {                                                                               \
    if (::quorvanta::log::detail::quick_enabled(level))                              \
      ::quorvanta::log::write(level, qlog_target_, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define QLOG_ERROR(...) QLOG_AT(::quorvanta::log::Level::Error, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::quorvanta::log::Level::Warn, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::quorvanta::log::Level::Info, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::quorvanta::log::Level::Debug, __VA_ARGS__)
#define QLOG_TRACE(...) QLOG_AT(::quorvanta::log::Level::Trace, __VA_ARGS__)

// One record under `target` instead of the file's own (see the top of this header).
#define QV_LOG_AS(target, level, ...)                                                     \
  do {                                                                                    \
    if (::quorvanta::log::detail::quick_enabled(::quorvanta::log::Level::level))          \
      ::quorvanta::log::write(::quorvanta::log::Level::level, target, __FILE__, __LINE__, \
                              __VA_ARGS__);                                               \
  } while (0)
