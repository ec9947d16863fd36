/*
 * Builds points as line protocol text and takes such text apart again. LineBuilder collects the
 * measurement and tags in one buffer and the fields in another, so tags and fields may be added in
 * either order; append_to joins them and needs at least one field. In the other direction,
 * split_points cuts a text with point_end, which knows that a quoted string may hold line feeds,
 * and point_fault checks one point by itself and names its first fault. The writing side refuses
 * with LineProtocolError, while point_fault returns its message. Both sides rest on the same
 * escapes: a backslash before a comma, an equals sign or a space in names, and before a quote or a
 * backslash in strings.
 */
#include "utils/line_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "utils/json/number.hpp"
#include "utils/text.hpp"

namespace quorvanta::utils {
namespace {

// Names and tag values have no escape for a line break, so one is refused here; only string field
// values may hold it.
void refuse_line_breaks(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    throw LineProtocolError(
        fmt::format("名称和值中不能包含回车或换行符: {}", text::debug_quote(text)));
}

// The characters of a name or value that need a look: a backslash, a line break, and those
// that get a backslash.
struct Looks {
  // Indexed by the byte as unsigned char, since a plain char of a UTF-8 text may be negative.
  bool at[256] = {};
  constexpr explicit Looks(std::string_view special) {
    // These three are marked whatever the special set is: they get no backslash themselves, but a
    // run copied past them unseen would skip the checks.
    at[static_cast<unsigned char>('\\')] = at[static_cast<unsigned char>('\r')] =
        at[static_cast<unsigned char>('\n')] = true;
    for (const char c : special) at[static_cast<unsigned char>(c)] = true;
  }
};
// An equals sign has no meaning in a measurement and is written bare; in tag and field keys and in
// tag values it needs the backslash.
constexpr std::string_view kMeasurementSpecial = ", ";
constexpr std::string_view kKeySpecial = ",= ";
constexpr Looks kMeasurementLooks(kMeasurementSpecial);
constexpr Looks kKeyLooks(kKeySpecial);

// A backslash right before a character that gets one, or at the very end, would turn into an
// escape of that character or of the separator after the text. Most text needs nothing: it is
// copied in runs up to the next character that needs a look.
void append_with_backslashes(std::string& out, std::string_view text, std::string_view special,
                             const Looks& looks) {
  std::size_t run = 0;
  bool checked = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!looks.at[static_cast<unsigned char>(c)]) continue;
    // The whole text is searched once, at the first character that needs a look, so a line break
    // never gets as far as the escaping below.
    if (!checked) refuse_line_breaks(text);  // a line break anywhere is the fault named first
    checked = true;
    if (c == '\\') {
      if (i + 1 == text.size() || special.find(text[i + 1]) != std::string_view::npos)
        throw LineProtocolError(fmt::format(
            "行协议无法表示位于末尾或逗号、等号、空格之前的反斜杠: {}", text::debug_quote(text)));
      // Any other backslash stands for itself and is not doubled: "C:\temp" is written unchanged,
      // while "C:\" is refused. It stays in the current run.
      continue;
    }
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    // The run restarts at the special character itself, not after it, so the next copy writes it
    // behind its backslash.
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

// Changes ASCII letters only, whatever the locale.
char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

}  // namespace

void append_escaped_measurement(std::string& out, std::string_view name) {
  if (name.empty()) throw LineProtocolError("测量名不能为空");
  append_with_backslashes(out, name, kMeasurementSpecial, kMeasurementLooks);
}

void append_escaped_key(std::string& out, std::string_view key) {
  if (key.empty()) throw LineProtocolError("标签名和字段名不能为空");
  append_with_backslashes(out, key, kKeySpecial, kKeyLooks);
}

// Only the quote and the backslash are escaped. Line breaks go in as they are, which is why a
// point can span several lines and point_end has to follow the quotes.
void append_escaped_string_field(std::string& out, std::string_view value) {
  out.push_back('"');
  for (const char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Shortest digits that read back as the same double, without an exponent: 25.0 gives "25" and 1e21
// gives a 1 with 21 zeros. NaN and infinity are refused.
std::string float_text(double value) {
  if (!std::isfinite(value))
    throw LineProtocolError(fmt::format("字段值必须是有限的数字: {}", value));
  // Fixed notation of a double needs at most about 330 digits.
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) throw LineProtocolError("数字无法写成文本");
  return std::string(buffer, end);
}

// Accepts an optional sign, then inf, infinity or nan in any letter case, or a decimal number with
// an optional exponent. White space is not skipped, so " 1" is refused.
bool is_float_text(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  std::size_t i = 0;
  // Counts digits on both sides of the point: "5." and ".5" pass, a lone "." does not.
  std::size_t digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (i == exponent_start) return false;
  }
  return i == rest.size();
}

// The sign is taken off first and put back on the value, so the word comparisons and the number
// reader see unsigned text. Infinity and NaN count as readings here; a caller that needs a finite
// number must check for itself, as field_float_text does.
std::optional<FloatReading> read_float_text(std::string_view text) {
  if (!is_float_text(text)) return std::nullopt;
  const bool negative = text.starts_with('-');
  std::string_view rest = text;
  if (negative || text.starts_with('+')) rest.remove_prefix(1);
  FloatReading out;
  if (iequals(rest, "nan")) {
    out.value = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  if (iequals(rest, "inf") || iequals(rest, "infinity")) {
    out.value = negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
    return out;
  }
  // The digits as every reader of numbers in the core takes them.
  const auto number = json::read_number(rest);
  if (!number) return std::nullopt;
  out.value = negative ? -number->value : number->value;
  out.overflow = number->overflow;
  out.underflow = number->underflow;
  return out;
}

// Returns the index of the line feed that ends the point starting at start, or the text's size if
// none does. Malformed points get an end too; judging them is left to point_fault.
std::size_t point_end(std::string_view text, std::size_t start) {
  // Only a string field value can hold a line feed: a line without a double quote ends at its
  // line feed.
  if (start < text.size()) {
    const char* from = text.data() + start;
    const void* feed = std::memchr(from, '\n', text.size() - start);
    const std::size_t stop =
        feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) : text.size();
    if (!std::memchr(from, '"', stop - start)) return stop;
  }
  // Head is the measurement with its tags, Value an unquoted value, Text the inside of a quoted
  // one, AfterText what follows its closing quote, and Time the rest of the line, where only a
  // line feed matters.
  enum class Part { Head, Key, Value, Text, AfterText, Time };
  Part part = Part::Head;
  bool key_started = false;  // spaces before the first field key still separate
  if (start < text.size() && text[start] == '#') part = Part::Time;  // a comment: to the line's end
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (part == Part::Text) {
      // Skips the escaped character, so \" does not close the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        part = Part::AfterText;
      continue;
    }
    // Reached in every part but Text, so a line feed outside quotes ends the point even when the
    // point is incomplete.
    if (c == '\n') return i;
    if (c == '\\' && part != Part::Time && part != Part::AfterText) {
      // A backslash cannot hide a line feed here: it is left for the next turn, which ends the
      // point at it.
      if (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    switch (part) {
      case Part::Head:
        if (c == ' ') {
          part = Part::Key;
          key_started = false;
        }
        break;
      case Part::Key:
        if (c == ' ' && !key_started) break;
        key_started = true;
        if (c == '=') {
          part = Part::Value;
          // A quote opens a string only right after the equals sign; elsewhere it is an ordinary
          // character. The step forward passes the opening quote, which would otherwise close the
          // string at once.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            part = Part::Text;
            ++i;
          }
        } else if (c == ' ') {
          part = Part::Time;
        }
        break;
      case Part::Value:
      case Part::AfterText:
        if (c == ',') {
          part = Part::Key;
          // Only spaces before the first key are skipped. In m a=1, b="x the space after the comma
          // leads to Time, so the quote opens nothing and the next line feed ends the point.
          key_started = true;
        } else if (c == ' ') {
          part = Part::Time;
        }
        break;
      default:
        break;
    }
  }
  return text.size();
}

// Gives each point the number of the line it starts on, from 1. Empty lines yield empty points,
// but a line feed at the very end adds none.
std::vector<TextPoint> split_points(std::string_view text) {
  std::vector<TextPoint> points;
  std::size_t start = 0;
  std::size_t line = 1;
  while (start < text.size()) {
    const std::size_t end = point_end(text, start);
    std::string_view point = text.substr(start, end - start);
    // The carriage return is dropped only as part of a line ending; at the end of the text without
    // a line feed it stays.
    if (end < text.size() && point.ends_with('\r')) point.remove_suffix(1);
    points.push_back({point, line});
    for (const char c : text.substr(start, end - start))
      if (c == '\n') ++line;
    ++line;
    start = end + 1;
  }
  return points;
}

std::size_t count_line_protocol_points(std::string_view lines) {
  std::size_t count = 0;
  // A string field may hold line feeds: points end where the server ends them.
  for (const auto& point : split_points(lines))
    if (!text::trim_unicode(point.text).empty()) ++count;
  return count;
}

namespace {

// The end of a name or tag part: the first of `stops` not escaped by a backslash.
std::size_t scan_name(std::string_view s, std::size_t i, std::string_view stops) {
  for (; i < s.size(); ++i) {
    // A backslash that is the last character escapes nothing and is passed over like any other.
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      continue;
    }
    if (stops.find(s[i]) != std::string_view::npos) return i;
  }
  return s.size();
}

// A name as the server takes it: the escapes of the writer undone.
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash before any other character is part of the name: "a\,b" becomes "a,b", while
    // "a\b" stays as it is.
    if (s[i] == '\\' && i + 1 < s.size() &&
        std::string_view(",= \"").find(s[i + 1]) != std::string_view::npos)
      ++i;
    out.push_back(s[i]);
  }
  return out;
}

bool is_boolean_word(std::string_view v) {
  for (const char* w : {"t", "T", "true", "True", "TRUE", "f", "F", "false", "False", "FALSE"})
    if (v == w) return true;
  return false;
}

// Narrower than is_float_text: no leading plus, no inf or nan, and a number too large for a double
// is refused.
bool is_float_value(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i != v.size()) return false;
  const auto reading = json::read_number(v);
  return reading && !reading->overflow;
}

// The whole text must be used and fit a signed 64-bit integer: "42x" and "9223372036854775808" are
// both refused.
bool is_integer_text(std::string_view v) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && v.front() != '+' && ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

// Walks the point from left to right with i and returns the first fault, or nullopt if there is
// none. The text must come without its closing line feed, which is no separator here.
std::optional<std::string> point_fault(std::string_view s) {
  // Measurement and tags.
  std::size_t i = scan_name(s, 0, ", ");
  // Also the answer for an empty text, where the scan ends at 0 as well.
  if (i == 0) return std::string("测量名为空");
  if (i == s.size()) return std::string("至少需要测量名和字段");
  std::vector<std::string> tag_keys;
  // Each turn starts with i on a comma and ends with it on the next separator. In "m,host=a v=1" i
  // is 1, key_end 6 and value_end 8, the space that ends the loop. Running off the end returns
  // inside the loop, so s[i] is always within the text.
  while (s[i] == ',') {
    const std::size_t key_end = scan_name(s, i + 1, ",= ");
    const std::string key = unescaped(s.substr(i + 1, key_end - i - 1));
    if (key.empty()) return std::string("标签名为空");
    if (key_end == s.size() || s[key_end] != '=')
      return fmt::format("标签 {} 没有值", text::debug_quote(key));
    const std::size_t value_end = scan_name(s, key_end + 1, ",= ");
    if (value_end == key_end + 1) return fmt::format("标签 {} 的值为空", text::debug_quote(key));
    if (value_end < s.size() && s[value_end] == '=')
      return fmt::format("标签 {} 的值中有未转义的等号", text::debug_quote(key));
    if (key == "time") return std::string("\"time\" 不能作为标签名");
    // Keys are compared with their escapes undone, so two spellings of one name count as the same
    // tag.
    if (std::find(tag_keys.begin(), tag_keys.end(), key) != tag_keys.end())
      return fmt::format("标签 {} 出现了两次", text::debug_quote(key));
    tag_keys.push_back(key);
    i = value_end;
    if (i == s.size()) return std::string("至少需要测量名和字段");
  }
  // The spaces before the fields.
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size()) return std::string("没有字段");
  // One field a turn; a comma starts another turn, a space leaves for the timestamp. After a
  // trailing comma the next key is empty and is reported as such.
  for (;;) {
    const std::size_t key_end = scan_name(s, i, ",= ");
    const std::string key = unescaped(s.substr(i, key_end - i));
    if (key.empty()) return std::string("字段名为空");
    if (key_end == s.size() || s[key_end] != '=')
      return fmt::format("字段 {} 没有值", text::debug_quote(key));
    if (key == "time") return std::string("\"time\" 不能作为字段名");
    i = key_end + 1;
    if (i < s.size() && s[i] == '"') {
      std::size_t k = i + 1;
      for (; k < s.size() && s[k] != '"'; ++k)
        if (s[k] == '\\') ++k;
      // Not a test for equality: a backslash as the last character moves k one past the size.
      if (k >= s.size())
        return fmt::format("字段 {} 的字符串没有结束的双引号", text::debug_quote(key));
      i = k + 1;
    } else {
      std::size_t k = i;
      while (k < s.size() && s[k] != ',' && s[k] != ' ') ++k;
      const std::string_view value = s.substr(i, k - i);
      if (value.empty()) return fmt::format("字段 {} 的值为空", text::debug_quote(key));
      // The i suffix makes an integer, which must fit 64 bits; without it the digits are read as a
      // float. value.back() relies on the check for an empty value above.
      const bool ok = is_boolean_word(value) || is_float_value(value) ||
                      (value.back() == 'i' && is_integer_text(value.substr(0, value.size() - 1)));
      if (!ok)
        return fmt::format("字段 {} 的值 {} 不是数字、整数（如 42i）、带双引号的字符串或布尔值",
                           text::debug_quote(key), text::debug_quote(value));
      i = k;
    }
    if (i == s.size()) return std::nullopt;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    // Only a quoted value can get here, as in a="x"y; an unquoted one runs up to a comma, a space
    // or the end.
    if (s[i] != ' ') return fmt::format("字段 {} 的值后有多余的内容", text::debug_quote(key));
    break;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  const std::string_view time = s.substr(i);
  // Spaces after the last field without a timestamp are allowed.
  if (time.empty()) return std::nullopt;
  if (!is_integer_text(time))
    return fmt::format("时间戳 {} 不是 64 位以内的整数纳秒", text::debug_quote(time));
  return std::nullopt;
}

LineBuilder::LineBuilder(std::string_view measurement) {
  append_escaped_measurement(head_, measurement);
  // The length after escaping, the point to which restart cuts head_ back.
  measurement_size_ = head_.size();
}

void LineBuilder::tag(std::string_view key, std::string_view value) {
  // A tag without a value is left out, since point_fault counts an empty tag value as a fault.
  if (value.empty()) return;
  head_.push_back(',');
  append_escaped_key(head_, key);
  head_.push_back('=');
  append_with_backslashes(head_, value, kKeySpecial, kKeyLooks);
}

void LineBuilder::begin_field(std::string_view key) {
  if (fields_++ > 0) fields_text_.push_back(',');
  append_escaped_key(fields_text_, key);
  fields_text_.push_back('=');
}

void LineBuilder::field_float(std::string_view key, double value) {
  // Made before begin_field, so a refused value leaves no half-written field behind.
  const std::string text = float_text(value);
  begin_field(key);
  fields_text_ += text;
}

void LineBuilder::field_float_text(std::string_view key, std::string_view text) {
  const auto number = read_float_text(text);
  if (!number) throw LineProtocolError(fmt::format("无效的数字值: {}", text));
  if (number->overflow) throw LineProtocolError(fmt::format("数值超出范围: {}", text));
  if (!std::isfinite(number->value))
    throw LineProtocolError(fmt::format("字段值必须是有限的数字: {}", text));
  // The value has passed its checks by now. The caller's own digits are kept, less a leading plus,
  // which is_float_value would refuse: "+1.50" is written as "1.50".
  begin_field(key);
  if (number->underflow)
    fields_text_ += float_text(number->value);  // underflow: the nearest double
  else
    fields_text_.append(text.starts_with('+') ? text.substr(1) : text);
}

void LineBuilder::field_integer(std::string_view key, std::int64_t value) {
  begin_field(key);
  fmt::format_to(std::back_inserter(fields_text_), "{}i", value);
}

// Written without a suffix, so the text reads as a float, not as an integer.
void LineBuilder::field_unsigned(std::string_view key, std::uint64_t value) {
  begin_field(key);
  fmt::format_to(std::back_inserter(fields_text_), "{}", value);
}

void LineBuilder::field_bool(std::string_view key, bool value) {
  begin_field(key);
  fields_text_ += value ? "true" : "false";
}

void LineBuilder::field_string(std::string_view key, std::string_view value) {
  begin_field(key);
  append_escaped_string_field(fields_text_, value);
}

void LineBuilder::timestamp(std::int64_t nanoseconds) {
  time_ = nanoseconds;
}

// Appends the point without a line feed and leaves the builder as it was. The check for a field
// comes first, so out is untouched when it throws.
void LineBuilder::append_to(std::string& out) const {
  if (fields_ == 0) throw LineProtocolError("至少需要一个字段值");
  char digits[24];
  const char* digits_end = digits;
  if (time_) digits_end = std::to_chars(digits, digits + sizeof digits, *time_).ptr;
  // The 2 is for the spaces before the fields and before the timestamp; without a timestamp the
  // digits count as zero.
  out.reserve(out.size() + head_.size() + fields_text_.size() +
              static_cast<std::size_t>(digits_end - digits) + 2);
  out += head_;
  out.push_back(' ');
  out += fields_text_;
  if (time_) {
    out.push_back(' ');
    out.append(digits, static_cast<std::size_t>(digits_end - digits));
  }
}

std::string LineBuilder::finish() && {
  std::string line;
  append_to(line);
  return line;
}

// Readies the builder for another point of the same measurement: its escaped name stays, while
// tags, fields and timestamp go. fields_ must return to 0, or the next first field would get a
// comma before it.
void LineBuilder::restart() {
  head_.resize(measurement_size_);
  fields_text_.clear();
  fields_ = 0;
  time_.reset();
}

}  // namespace quorvanta::utils
