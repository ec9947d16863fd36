/*
 * Filters log records by target and level and hands the ones that pass to one installed sink. A
 * record first meets the lock-free maximum in g_max_level, then detail::enabled with the real
 * filter, and only then does emit format it and call the sink. install and reset replace maximum,
 * filter and sink under one exclusive lock, while logging threads take it shared. Until install
 * has run, the maximum is 0 and nothing gets through.
 */
#include "utils/logger.hpp"

#include <algorithm>
#include <string>

#include "utils/mutex.hpp"

namespace quorvanta::log {
namespace {

utils::SharedMutex g_mutex;
std::optional<Filter> g_filter QV_GUARDED_BY(g_mutex);
std::shared_ptr<Sink> g_sink QV_GUARDED_BY(g_mutex);

// The numbers match Level, with 0 for "off" below Error, so a plain `<=` decides. Letter case is
// ignored, but spaces are not: callers trim first.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

// A directive target matches the record target itself or any module below it.
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0)
    return false;
  // Requiring "::" after the prefix lets "a::b" match "a::b::c" but not "a::bc".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // `<=` lets an empty text or a trailing comma yield one last empty item, which ends the loop.
  // Empty items between commas are skipped; any malformed one rejects the whole text.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.directives_.push_back({"", *level});
      } else if (valid_target(item)) {
        filter.directives_.push_back({std::string(item), 5});  // a bare target: everything
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  if (filter.directives_.empty()) return std::nullopt;
  // enabled stops at the first match, so longer targets must come first and bare levels, with
  // their empty target, last. Being stable, the sort lets the earlier of two equal targets win:
  // "a=warn,a=debug" keeps warn.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::builtin() {
  // aws_smithy_runtime_api needs its own entry, since aws_smithy_runtime covers only itself and
  // names continuing with "::".
  return *parse("warn,aws_sdk_s3=error,aws_smithy_runtime=error,aws_smithy_runtime_api=error");
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    if (d.target.empty() || target_matches(d.target, target))
      return static_cast<std::uint8_t>(level) <= d.level;
  }
  // Without a bare level, targets that no directive names are dropped.
  return false;
}

std::uint8_t Filter::max_level() const {
  std::uint8_t max = 0;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

namespace detail {

std::atomic<std::uint8_t> g_max_level{0};

// Records longer than kRecordLimit are cut to their first kRecordHead bytes.
constexpr std::size_t kRecordHead = 4 * 1024;

bool enabled(std::string_view target, Level level) {
  utils::SharedLock lock(g_mutex);
  return g_sink && g_filter && g_filter->enabled(target, level);
}

void emit(Level level, std::string_view target, const char* file, std::uint32_t line,
          fmt::string_view format, fmt::format_args args) {
  // Reused by the thread's next record, so the message a sink receives is valid only during write.
  thread_local fmt::memory_buffer buffer;
  buffer.clear();
  fmt::vformat_to(std::back_inserter(buffer), format, args);
  std::shared_ptr<Sink> sink;
  {
    utils::SharedLock lock(g_mutex);
    // The copy keeps the sink alive through a concurrent reset and lets write run without the
    // lock.
    sink = g_sink;
  }
  if (!sink) return;
  std::string_view message(buffer.data(), buffer.size());
  if (message.size() <= kRecordLimit) {
    sink->write({level, target, file, line, message});
    return;
  }
  // A record carrying a large argument (a statement, a file's content) keeps its head and
  // its full size; the thread's buffer does not stay that large.
  std::string cut = cut_record(message);
  // Only after cut_record has copied the head, because `message` points into this buffer.
  buffer = fmt::memory_buffer();
  sink->write({level, target, file, line, cut});
}

}  // namespace detail

std::string cut_record(std::string_view message) {
  if (message.size() <= kRecordLimit) return std::string(message);
  // Steps back while the first dropped byte is a UTF-8 continuation: a three-byte character
  // starting at 4095 gives keep = 4095, leaving it out whole.
  std::size_t keep = detail::kRecordHead;
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{} …(已截断，共 {} 字节)", message.substr(0, keep), message.size());
}

void install(Filter filter, std::shared_ptr<Sink> sink) {
  utils::LockGuard lock(g_mutex);
  // Read the maximum before the move below empties the filter.
  detail::g_max_level.store(filter.max_level());
  g_filter = std::move(filter);
  g_sink = std::move(sink);
}

void reset() {
  utils::LockGuard lock(g_mutex);
  detail::g_max_level.store(0);
  g_filter.reset();
  g_sink.reset();
}

}  // namespace quorvanta::log
