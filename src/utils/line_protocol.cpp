#include "utils/line_protocol.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace quorvanta::utils {
namespace {

void refuse_line_breaks(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    throw LineProtocolError(
        fmt::format("名称和值中不能包含回车或换行符: {}", text::debug_quote(text)));
}

// A backslash right before a character that gets one, or at the very end, would turn into an
// escape of that character or of the separator after the text.
void append_with_backslashes(std::string& out, std::string_view text, std::string_view special) {
  refuse_line_breaks(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && (i + 1 == text.size() || special.find(text[i + 1]) != std::string_view::npos))
      throw LineProtocolError(fmt::format(
          "行协议无法表示位于末尾或逗号、等号、空格之前的反斜杠: {}", text::debug_quote(text)));
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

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
  append_with_backslashes(out, name, ", ");
}

void append_escaped_key(std::string& out, std::string_view key) {
  if (key.empty()) throw LineProtocolError("标签名和字段名不能为空");
  append_with_backslashes(out, key, ",= ");
}

void append_escaped_string_field(std::string& out, std::string_view value) {
  refuse_line_breaks(value);
  out.push_back('"');
  for (const char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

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

bool is_float_text(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  std::size_t i = 0;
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
    if (i == exponent_start) return false;
  }
  return i == rest.size();
}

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
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.value);
  if (ec != std::errc::result_out_of_range) {
    if (negative) out.value = -out.value;
    return out;
  }
  // Out of range: the decimal exponent of the first significant digit tells which way.
  std::int64_t whole_digits = 0;
  std::int64_t digit_index = 0;
  std::int64_t first_significant = -1;
  std::size_t i = 0;
  bool seen_point = false;
  for (; i < rest.size() && rest[i] != 'e' && rest[i] != 'E'; ++i) {
    if (rest[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) ++whole_digits;
    if (first_significant < 0 && rest[i] != '0') first_significant = digit_index;
    ++digit_index;
  }
  const std::int64_t position = whole_digits - 1 - first_significant;
  std::int64_t exponent = 0;
  if (i < rest.size()) {
    std::size_t k = i + 1;
    const bool exp_negative = k < rest.size() && rest[k] == '-';
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
    for (; k < rest.size(); ++k)
      exponent = std::min<std::int64_t>(exponent * 10 + (rest[k] - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
  }
  if (position + exponent >= 0) {
    out.overflow = true;
  } else {
    out.underflow = true;
    out.value = negative ? -0.0 : 0.0;
  }
  return out;
}

LineBuilder::LineBuilder(std::string_view measurement) {
  append_escaped_measurement(head_, measurement);
}

void LineBuilder::tag(std::string_view key, std::string_view value) {
  if (value.empty()) return;
  head_.push_back(',');
  append_escaped_key(head_, key);
  head_.push_back('=');
  append_with_backslashes(head_, value, ",= ");
}

void LineBuilder::begin_field(std::string_view key) {
  if (fields_++ > 0) fields_text_.push_back(',');
  append_escaped_key(fields_text_, key);
  fields_text_.push_back('=');
}

void LineBuilder::field_float(std::string_view key, double value) {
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

std::string LineBuilder::finish() && {
  if (fields_ == 0) throw LineProtocolError("至少需要一个字段值");
  std::string line = std::move(head_);
  char digits[24];
  const char* digits_end = digits;
  if (time_) digits_end = std::to_chars(digits, digits + sizeof digits, *time_).ptr;
  line.reserve(line.size() + fields_text_.size() + static_cast<std::size_t>(digits_end - digits) +
               2);
  line.push_back(' ');
  line += fields_text_;
  if (time_) {
    line.push_back(' ');
    line.append(digits, static_cast<std::size_t>(digits_end - digits));
  }
  return line;
}

}  // namespace quorvanta::utils
