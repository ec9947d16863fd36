/*
 * Converts decimal text to the nearest double and floats to doubles that keep their short decimal
 * form. read_number leaves the conversion to std::from_chars and works out from the digits only
 * what that call does not tell: whether an out-of-range number was too large or too small.
 * number_value reduces the result to a plain double for callers whose text is already checked.
 */
#include "utils/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvanta::json {

std::optional<NumberReading> read_number(std::string_view text) {
  NumberReading out;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars reads the nearest double itself; a leading "+" or white space is not a number.
  if (first == last || *first == '+') return std::nullopt;
  const bool negative = *first == '-';
  const char* digits = negative ? first + 1 : first;
  // Keeps out "inf" and "nan", which from_chars would accept.
  if (digits == last || !((*digits >= '0' && *digits <= '9') || *digits == '.'))
    return std::nullopt;
  const auto [end, ec] = std::from_chars(first, last, out.value, std::chars_format::general);
  // Refuses trailing characters, as in "1.5x", and also text with no number such as ".", where end
  // stays at the start.
  if (end != last) return std::nullopt;
  if (ec == std::errc()) return out;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: the decimal exponent of the first significant digit tells which way.
  std::int64_t whole_digits = 0;
  std::int64_t digit_index = 0;
  std::int64_t first_significant = -1;
  const std::string_view rest(digits, static_cast<std::size_t>(last - digits));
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
  // The power of ten of the first non-zero digit: "123" gives 3 - 1 - 0 = 2, "0.001" gives 1 - 1 -
  // 3 = -3.
  const std::int64_t position = whole_digits - 1 - first_significant;
  std::int64_t exponent = 0;
  if (i < rest.size()) {
    std::size_t k = i + 1;
    const bool exp_negative = k < rest.size() && rest[k] == '-';
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
    // The cap keeps a very long exponent from overflowing the integer. Only digits are left here,
    // as from_chars has matched the whole text.
    for (; k < rest.size(); ++k)
      exponent = std::min<std::int64_t>(exponent * 10 + (rest[k] - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
  }
  // The sign alone decides, since out-of-range numbers lie far from 1: "123e400" gives 2 + 400 and
  // overflows, "0.001e-400" gives -3 - 400 and underflows.
  if (position + exponent >= 0) {
    out.overflow = true;
    out.value = negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
  } else {
    out.underflow = true;
    out.value = negative ? -0.0 : 0.0;
  }
  return out;
}

// Text that read_number refuses gives NaN instead of an error.
double number_value(std::string_view text) {
  const auto reading = read_number(text);
  return reading ? reading->value : std::numeric_limits<double>::quiet_NaN();
}

double float32_value(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  // The float overload writes the fewest digits that read back as v. It adds no terminating null,
  // so written.ptr marks the end.
  const auto written = std::to_chars(buf, buf + sizeof buf, v);
  double out = static_cast<double>(v);
  std::from_chars(buf, written.ptr, out);
  return out;
}

}  // namespace quorvanta::json
