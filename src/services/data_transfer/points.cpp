/*
 * Turns CSV text, JSON text, data points and mapped import rows into line protocol, one line for
 * each row. A converter feeds a LineBuilder with tags and fields, insists on at least one field,
 * then sets the time and takes the finished line. The time comes from the row itself through
 * timestamp_nanos, or from the RowClock the caller shares across rows when the row has none. Bad
 * input leaves as ConversionError with the user's text, and a LineProtocolError raised while a row
 * is built is turned into one. validate_format checks only the shape of a text beforehand, so the
 * converters still make their own checks.
 */
#include "services/data_transfer/points.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/csv.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/line_protocol.hpp"
#include "utils/text.hpp"

namespace quorvanta::services::data_transfer {
namespace {

using utils::LineBuilder;
using utils::LineProtocolError;

// Being noreturn, it may end a function that returns a value, as in epoch_unit and
// timestamp_nanos. Inside a try block its ConversionError is also seen by that block's own
// handlers, which csv_to_lines relies on.
[[noreturn]] void fail(std::string text) {
  throw ConversionError(std::move(text));
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_time_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), lower_ascii);
  return lower == "time" || lower == "timestamp";
}

// Gives nothing instead of failing, so that a caller can go on to another reading of the same
// text: timestamp_nanos tries dates next, integer_value a floating-point number.
std::optional<std::int64_t> whole_number(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over by hand; a second
  // plus is refused.
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Both conditions matter: "12a" converts but stops before the end, and a number beyond 64 bits
  // sets ec. Neither may yield a partial value.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Nanoseconds of a count of `unit` since 1970 written as a decimal number (sign, digits,
// optional fraction and exponent), computed on the digits so that no double rounds it.
// Nothing when the text is no such number; a count beyond 64-bit nanoseconds throws
// "时间戳超出范围: {}", one with a part finer than a nanosecond "时间戳精度超过纳秒: {}".
std::optional<std::int64_t> scaled_epoch(std::string_view text, EpochUnit unit) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is kept apart because the digits are gathered as an unsigned magnitude; the negative
  // range reaches one further than the positive.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;      // without leading zeros
  std::int64_t point = 0;  // digits before the decimal point, of `digits`
  std::size_t seen = 0;
  // Leading zeros are dropped from `digits` but still counted in `seen`, so "0" is known as a
  // number although `digits` stays empty.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++seen)
    if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
  point = static_cast<std::int64_t>(digits.size());
  if (i < text.size() && text[i] == '.') {
    // The value is kept as 0.digits times ten to the power `point`. For "0.05" the zero after the
    // dot moves `point` to -1 and `digits` becomes "5"; for "1.5" they are 1 and "15".
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++seen) {
      if (digits.empty() && text[i] == '0')
        --point;
      else
        digits.push_back(text[i]);
    }
  }
  // A lone sign or dot has no digit on either side and is no number.
  if (seen == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    std::int64_t exponent = 0;
    const std::size_t start = i;
    // The exponent stops growing at a million, so a long run of exponent digits cannot overflow
    // it.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
    if (i == start) return std::nullopt;
    point += exp_negative ? -exponent : exponent;
  }
  // Leftover characters mean another form: "2024-01-01" stops at its first dash and is left for
  // the date readers.
  if (i != text.size()) return std::nullopt;
  static constexpr std::int64_t kScale[] = {9, 6, 3, 0};
  // kScale is indexed by EpochUnit and must follow the order of its enumerators. Multiplying by
  // the unit only moves the decimal point: "1.5" in seconds has digits "15" and point 1 + 9 = 10,
  // which the loop below pads to 1500000000.
  point += kScale[static_cast<std::size_t>(unit)];
  // Zeros past the nanosecond place carry no value and must go before the precision test:
  // "0.0000000010" seconds has digits "10" and point 1, and becomes "1", one nanosecond.
  while (!digits.empty() && digits.back() == '0' &&
         static_cast<std::int64_t>(digits.size()) > point)
    digits.pop_back();
  // Zero is settled before the range tests, so "0e5000" and "-0.0" are 0 and not out of range.
  if (digits.empty()) return 0;
  if (static_cast<std::int64_t>(digits.size()) > point)
    fail(fmt::format("时间戳精度超过纳秒: {}", text));
  // The largest 64-bit signed value has 19 digits. This also bounds the loop below, which would
  // otherwise run as long as the exponent says.
  if (point > 19) fail(fmt::format("时间戳超出范围: {}", text));
  std::uint64_t magnitude = 0;
  for (std::int64_t k = 0; k < point; ++k) {
    const std::uint64_t d =
        k < static_cast<std::int64_t>(digits.size())
            ? static_cast<std::uint64_t>(digits[static_cast<std::size_t>(k)] - '0')
            : 0;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      fail(fmt::format("时间戳超出范围: {}", text));
    magnitude = magnitude * 10 + d;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative time may have the magnitude 2^63, one more than a positive one.
  if (magnitude > kMax + (negative ? 1 : 0)) fail(fmt::format("时间戳超出范围: {}", text));
  // The magnitude 2^63 does not fit a positive int64, so it cannot be cast and negated; the
  // minimum is returned directly.
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Takes exactly `count` digits, so a sign or a space fails. The bounds are checked first, which
// lets callers pass any offset; after a failure `out` may hold a partial number.
bool digits_at(std::string_view s, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD", optionally followed by " " or "T", "HH:MM:SS" and ".fff": seconds and
// nanoseconds since 1970, read as UTC. Nothing when the text has another form.
std::optional<std::pair<std::int64_t, std::int64_t>> plain_date_time(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  // The length test stands before s[4] and s[7] are read; the order of these conditions keeps the
  // indexing inside the text.
  if (!digits_at(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits_at(s, 5, 2, month) ||
      s[7] != '-' || !digits_at(s, 8, 2, day))
    return std::nullopt;
  if (s.size() > 10) {
    if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T') || !digits_at(s, 11, 2, hour) ||
        s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
        !digits_at(s, 17, 2, second))
      return std::nullopt;
    // Past the seconds only a dot with exactly three digits is accepted, making the length 23. A
    // trailing "Z" or offset is refused here, since timestamp_nanos tries RFC 3339 first.
    if (s.size() > 19 && (s.size() != 23 || s[19] != '.' || !digits_at(s, 20, 3, millis)))
      return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{month}, std::chrono::day{day}};
  // ok() refuses days the month lacks, such as February 30. Second 60 is let through for leap
  // seconds, and 23:59:60 comes out as midnight of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The fraction is added forward even before 1970: "1969-12-31 23:59:59.500" gives -86400 + 86399
  // = -1 seconds and 500000000 nanoseconds.
  return std::pair<std::int64_t, std::int64_t>{days * 86400 + hour * 3600 + minute * 60 + second,
                                               static_cast<std::int64_t>(millis) * 1'000'000};
}

std::string json_text(const boost::json::value& v) {
  return json::write_value(v);
}

// The time of a JSON row from its time member, numbers counting `unit`; nothing for null.
std::optional<std::int64_t> json_time(const boost::json::value& v, EpochUnit unit) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return std::nullopt;
    case boost::json::kind::int64:
      // Nanoseconds need no scaling and are returned as they are. Coarser units go through the
      // text, so that scaled_epoch checks the multiplication for overflow.
      if (unit == EpochUnit::Nanoseconds) return v.get_int64();
      return timestamp_nanos(json_text(v), unit);
    case boost::json::kind::string:
      return timestamp_nanos(v.get_string(), unit);
    case boost::json::kind::uint64:
      // Refused whatever the unit, as a coarser one would only make the time larger. The test also
      // makes the cast below valid.
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(fmt::format("时间戳超出范围: {}", v.get_uint64()));
      if (unit == EpochUnit::Nanoseconds) return static_cast<std::int64_t>(v.get_uint64());
      return timestamp_nanos(json_text(v), unit);
    case boost::json::kind::double_:
      // The shortest text of the double: the digits the file had when it held no more than a
      // double keeps.
      if (unit != EpochUnit::Nanoseconds) return timestamp_nanos(json_text(v), unit);
      // A double counting nanoseconds fails as unreadable: near 1.7e18 neighbouring doubles lie
      // 256 apart, so it could not name an exact time.
      [[fallthrough]];
    default:
      fail(fmt::format("无法解析时间戳: {}", json_text(v)));
  }
}

[[noreturn]] void out_of_range(std::string_view place, std::string_view text) {
  fail(fmt::format("{}的数值超出范围: {}", place, text));
}

// A whole number within 64 bits for an integer field: digits with an optional sign, or a
// number whose value is whole ("3.0", "1e3"); anything else fails the row, named.
std::int64_t integer_value(std::string_view bare, std::string_view text, std::uint64_t index,
                           const FieldMapping& mapping) {
  // Tried first because it is exact over all 64 bits; as a double, 9007199254740993 would become
  // 9007199254740992.
  if (const auto n = whole_number(bare)) return *n;
  const auto where = [&] {
    return fmt::format("第 {} 行 \"{}\" 列", index + 1, mapping.source_field);
  };
  const auto number = utils::read_float_text(bare);
  if (!number) fail(fmt::format("{}不是整数: {}", where(), text));
  // The largest int64 is not representable as a double and would round up to 2^63. Hence the upper
  // test is >= while -2^63 itself is allowed.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Must come before the cast at the end, since converting a double outside the range of int64 is
  // undefined behaviour.
  if (number->overflow || !std::isfinite(number->value) || number->value >= kLimit ||
      number->value < -kLimit)
    out_of_range(where(), text);
  if (std::trunc(number->value) != number->value)
    fail(fmt::format("{}不是整数: {}", where(), text));
  return static_cast<std::int64_t>(number->value);
}

// Members arrive in key order, so a tag may follow a field; the LineBuilder has to take both in
// any order.
void add_json_member(LineBuilder& line, std::string_view key, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      line.field_bool(key, v.get_bool());
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      // Whole numbers go in as float text here, whereas point_to_line writes them as integer
      // fields.
      line.field_float_text(key, json_text(v));
      return;
    case boost::json::kind::double_:
      line.field_float(key, v.get_double());
      return;
    case boost::json::kind::string: {
      const std::string_view text = v.get_string();
      if (const auto number = utils::read_float_text(text)) {
        // A numeric text too large for a double fails the row and does not turn into a tag.
        if (number->overflow) out_of_range(fmt::format("字段 \"{}\" ", key), text);
        line.field_float_text(key, text);
      } else {
        line.tag(key, text);
      }
      return;
    }
    default:
      return;  // null, arrays and objects carry no field
  }
}

}  // namespace

// The result is a view into the caller's buffer, which must outlive it.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

EpochUnit epoch_unit(const std::optional<std::string>& name) {
  if (!name || name->empty() || *name == "ns" || *name == "n") return EpochUnit::Nanoseconds;
  if (*name == "s") return EpochUnit::Seconds;
  if (*name == "ms") return EpochUnit::Milliseconds;
  // Matches the micro sign U+00B5 only; the similar Greek letter U+03BC is refused. Names are
  // case-sensitive, so "MS" is unknown as well.
  if (*name == "us" || *name == "u" || *name == "\u00b5s") return EpochUnit::Microseconds;
  fail(fmt::format("未知的时间单位: {}（可用 s、ms、us、ns）", *name));
}

std::optional<std::int64_t> timestamp_nanos(std::string_view text, EpochUnit unit) {
  if (text.empty()) return std::nullopt;
  // Numbers are tried before dates, so "20240101" is a count and not a day. In nanoseconds a
  // fraction or an exponent is not read as a number. scaled_epoch may throw on its own, and that
  // error leaves directly.
  if (unit == EpochUnit::Nanoseconds) {
    if (auto n = whole_number(text)) return *n;
  } else if (auto n = scaled_epoch(text, unit)) {
    return *n;
  }
  auto beyond = [&]() { fail(fmt::format("时间戳超出范围: {}", text)); };
  try {
    return time::parse_rfc3339(text).time_since_epoch().count();
  } catch (const std::invalid_argument&) {
    // The search starts at position 10, past the dashes of the date, so only a zone or an offset
    // counts. The RFC 3339 reader refuses bad form and unreachable years alike; a second try with
    // the year 2000, a leap year that keeps February 29, tells them apart.
    if (text.size() > 4 && text.find_first_of("Zz+-", 10) != std::string_view::npos) {
      std::string probe(text);
      probe.replace(0, 4, "2000");
      try {
        time::parse_rfc3339(probe);
        // Reached when the text parses with the year replaced, so only the year was at fault. The
        // ConversionError is no invalid_argument and passes the handler below.
        beyond();
      } catch (const std::invalid_argument&) {
      }
    }
  }
  if (auto plain = plain_date_time(text)) {
    const auto nanos = time::nanos_of(plain->first, plain->second);
    // beyond() does not return, so the value below is read only when there is one.
    if (!nanos) beyond();
    return *nanos;
  }
  fail(fmt::format("无法解析时间戳: {}", text));
}

std::string csv_to_lines(std::string_view data, std::string_view measurement, RowClock& clock,
                         EpochUnit unit) {
  utils::CsvReader reader(without_bom(data), utils::CsvOptions{',', false});
  std::vector<std::string> header;
  if (!reader.next(header)) fail("CSV 文件为空");
  std::vector<bool> time_column;
  time_column.reserve(header.size());
  // Names are trimmed before the comparison, so " Time " is a time column too, and the trimmed
  // name becomes the key of the tag or field.
  for (auto& name : header) {
    name = std::string(text::trim_unicode(name));
    time_column.push_back(is_time_name(name));
  }

  std::string out;
  std::vector<std::string> cells;
  std::uint64_t index = 0;
  while (reader.next(cells)) {
    const std::size_t line_no = reader.line();
    // A row without cells counts as one empty cell: it fits a one-column header and fails under a
    // wider one. validate_format counts widths the same way.
    if (cells.empty()) cells.emplace_back();
    // From here on one index serves `cells`, `header` and `time_column` alike.
    if (cells.size() != header.size()) fail(fmt::format("第 {} 行列数不匹配", line_no));
    try {
      LineBuilder line(measurement);
      std::optional<std::int64_t> time;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string_view cell = text::trim_unicode(cells[i]);
        if (time_column[i]) {
          // An empty cell gives nothing, which leaves the row to the clock.
          time = timestamp_nanos(cell, unit);
        } else if (const auto number = utils::read_float_text(cell)) {
          if (number->overflow)
            out_of_range(fmt::format("第 {} 行 \"{}\" 列", line_no, header[i]), cell);
          line.field_float_text(header[i], cell);
        } else {
          line.tag(header[i], cell);
        }
      }
      if (!line.has_fields()) fail(fmt::format("第 {} 行没有有效的数值字段", line_no));
      // The clock is asked only when the row has no time, so taken() counts just those rows, but
      // `index` advances for each row. If rows 0 and 2 lack a time, they get the start and the
      // start plus 2 nanoseconds.
      line.timestamp(time ? *time : clock.take(index));
      ++index;
      if (!out.empty()) out.push_back('\n');
      out += std::move(line).finish();
    } catch (const LineProtocolError& e) {
      fail(fmt::format("第 {} 行数据无效: {}", line_no, e.what()));
    } catch (const ConversionError& e) {
      // Messages that already name their row start with "第 " and pass unchanged; others get the
      // row put in front. A new message thrown inside this block must keep to that beginning or it
      // will name the row twice.
      if (std::string_view(e.what()).starts_with("第 ")) throw;
      fail(fmt::format("第 {} 行数据无效: {}", line_no, e.what()));
    }
  }
  return out;
}

std::string json_object_to_line(const boost::json::object& object, std::string_view measurement,
                                RowClock& clock, std::uint64_t index, EpochUnit unit) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& m : object) members.push_back(&m);
  // Sorting by key makes the line independent of the order of the members. The pointers leave the
  // object itself untouched and are valid only while it is.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  try {
    LineBuilder line(measurement);
    const boost::json::value* time_value = nullptr;
    for (const auto* m : members) {
      if (is_time_name(m->key()))
        time_value = &m->value();
      else
        add_json_member(line, m->key(), m->value());
    }
    // Checked before the time is taken, so an object without fields does not count in the clock.
    if (!line.has_fields()) fail("没有有效的数值字段");
    const auto time = time_value ? json_time(*time_value, unit) : std::nullopt;
    line.timestamp(time ? *time : clock.take(index));
    return std::move(line).finish();
  } catch (const LineProtocolError& e) {
    fail(e.what());
  }
}

std::string json_to_lines(std::string_view data, std::string_view measurement, RowClock& clock,
                          EpochUnit unit) {
  boost::json::value doc;
  try {
    doc = json::parse_value(without_bom(data));
  } catch (const json::JsonError& e) {
    fail(fmt::format("JSON 解析失败: {}", e.what()));
  }
  // A single object is row 0, and its errors carry no element number.
  if (doc.is_object()) return json_object_to_line(doc.get_object(), measurement, clock, 0, unit);
  if (!doc.is_array()) fail("JSON 必须是对象或对象数组");
  std::string out;
  std::size_t n = 0;
  // `n` counts from 1 for the messages and n - 1 is the clock's index. An empty array gives an
  // empty text, not an error.
  for (const auto& element : doc.get_array()) {
    ++n;
    if (!element.is_object()) fail(fmt::format("第 {} 个元素不是对象", n));
    std::string line;
    try {
      line = json_object_to_line(element.get_object(), measurement, clock, n - 1, unit);
    } catch (const ConversionError& e) {
      fail(fmt::format("第 {} 个对象转换失败: {}", n, e.what()));
    }
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

std::string point_to_line(const DataPoint& point, RowClock& clock, std::uint64_t index,
                          EpochUnit unit) {
  if (point.fields.empty()) fail("数据点必须包含至少一个字段");
  try {
    LineBuilder line(point.measurement);
    for (const auto& [key, value] : point.tags) line.tag(key, value);
    for (const auto& [key, v] : point.fields) {
      // The JSON type alone decides the field type, so a text such as "12" stays a string here,
      // unlike in add_json_member.
      switch (v.kind()) {
        case boost::json::kind::bool_:
          line.field_bool(key, v.get_bool());
          break;
        case boost::json::kind::int64:
          line.field_integer(key, v.get_int64());
          break;
        case boost::json::kind::uint64:
          // Values that fit a signed integer are written as one, so that a field keeps one type
          // however the parser stored the number; only those above 2^63 - 1 become unsigned.
          if (v.get_uint64() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            line.field_integer(key, static_cast<std::int64_t>(v.get_uint64()));
          else
            line.field_unsigned(key, v.get_uint64());
          break;
        case boost::json::kind::double_:
          line.field_float(key, v.get_double());
          break;
        case boost::json::kind::string:
          line.field_string(key, v.get_string());
          break;
        default:
          // Null, arrays and objects are stored as their JSON text, null as the string "null";
          // add_json_member leaves them out.
          line.field_string(key, json_text(v));
          break;
      }
    }
    if (point.timestamp && point.timestamp->epoch) {
      // An epoch number is scaled only here, where the unit is known. Its text must not be empty,
      // because timestamp_nanos gives nothing for an empty text and the result is dereferenced.
      line.timestamp(*timestamp_nanos(point.timestamp->text, unit));
    } else if (point.timestamp) {
      if (!point.timestamp->instant) fail(fmt::format("时间戳超出范围: {}", point.timestamp->text));
      line.timestamp(point.timestamp->instant->time_since_epoch().count());
    } else {
      line.timestamp(clock.take(index));
    }
    return std::move(line).finish();
  } catch (const LineProtocolError& e) {
    fail(e.what());
  }
}

ImportLines::ImportLines(const std::vector<FieldMapping>& mappings, std::string_view measurement)
    : line_(measurement) {
  // The roles are worked out once so that append compares no type names per cell. Each column
  // keeps a pointer into `mappings`, so that vector must outlive this object and stay unchanged.
  for (const FieldMapping& m : mappings) {
    Role role = Role::Unknown;
    EpochUnit unit = EpochUnit::Nanoseconds;
    if (m.field_type == "field") {
      // A missing or unlisted data type ends as Text.
      const std::string_view type = m.data_type ? *m.data_type : std::string_view();
      role = type == "number" || type == "float" ? Role::Float
             : type == "integer"                 ? Role::Integer
             : type == "boolean"                 ? Role::Boolean
                                                 : Role::Text;
    } else if (m.field_type == "tag") {
      role = Role::Tag;
    } else if (m.field_type == "time") {
      role = Role::Time;
      // An unknown unit throws here, before a row is read, while an unknown field type stays
      // Unknown and fails in append when a cell meets it.
      unit = epoch_unit(m.time_unit);
    }
    columns_.push_back({&m, role, unit});
  }
}

void ImportLines::append(std::string& out, std::span<const json::Cell> row, RowClock& clock,
                         std::uint64_t index) {
  try {
    // The builder is shared by all rows; restarting drops what a row that failed halfway left in
    // it.
    line_.restart();
    std::optional<std::int64_t> time;
    // Cells and mappings pair by position. Cells beyond the mappings are ignored, and mappings
    // beyond the cells get no value.
    const std::size_t count = std::min(row.size(), columns_.size());
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [mapping, role, unit] = columns_[i];
      const json::Cell& cell = row[i];
      // The text of the cell: null empty, a text as it is, anything else its JSON text.
      std::string_view text;
      // `value` is looked at only when the cell is no string, so is_string() has to be asked
      // first.
      const bool null = !cell.is_string() && cell.value->is_null();
      if (cell.is_string()) {
        text = cell.string;
      } else if (!null) {
        // `text` is only a view, so the JSON text needs an owner; scratch_ holds it until the next
        // such cell overwrites it.
        scratch_ = json_text(*cell.value);
        text = scratch_;
      }
      switch (role) {
        case Role::Tag:
          line_.tag(mapping->target_field, text);
          continue;
        case Role::Time:
          // A null or blank cell is empty after trimming and gives no time, so the clock supplies
          // it.
          time = timestamp_nanos(text::trim_unicode(text), unit);
          continue;
        case Role::Unknown:
          fail(fmt::format("未知字段类型: {}", mapping->field_type));
        default:
          break;
      }
      // No value: null, or an empty text where a number or a boolean belongs. An empty text
      // of a text field is a value, stored as the empty string.
      if (null || (text.empty() && role != Role::Text)) continue;
      // Numbers and booleans are read without the white space around them, as the CSV
      // conversion and the import dialog read a cell (", " between cells leaves a space).
      const std::string_view bare = role == Role::Text ? text : text::trim_unicode(text);
      if (role == Role::Float) {
        const auto number = utils::read_float_text(bare);
        if (!number) fail(fmt::format("无效的数字值: {}", text));
        if (number->overflow)
          out_of_range(fmt::format("第 {} 行 \"{}\" 列", index + 1, mapping->source_field), text);
        line_.field_float(mapping->target_field, number->value);
      } else if (role == Role::Integer) {
        // `bare` is what gets parsed; `text` goes along so the message shows the cell as it was
        // given.
        line_.field_integer(mapping->target_field, integer_value(bare, text, index, *mapping));
      } else if (role == Role::Boolean) {
        std::string lower(bare);
        std::transform(lower.begin(), lower.end(), lower.begin(), lower_ascii);
        if (lower == "1" || lower == "true")
          line_.field_bool(mapping->target_field, true);
        else if (lower == "0" || lower == "false")
          line_.field_bool(mapping->target_field, false);
        else
          fail(fmt::format("无效的布尔值: {}", text));
      } else {
        line_.field_string(mapping->target_field, text);
      }
    }
    if (!line_.has_fields()) fail("至少需要一个字段值");
    line_.timestamp(time ? *time : clock.take(index));
    // `out` is touched last, after all the checks, which is how a failing row leaves it as it was.
    line_.append_to(out);
  } catch (const LineProtocolError& e) {
    fail(e.what());
  }
}

std::string import_row_to_line(const boost::json::array& row,
                               const std::vector<FieldMapping>& mappings,
                               std::string_view measurement, RowClock& clock, std::uint64_t index) {
  std::vector<json::Cell> cells;
  cells.reserve(row.size());
  for (const auto& v : row) cells.push_back(json::Cell::of(v));
  std::string line;
  // Works out the roles anew on each call; for many rows one ImportLines kept across them saves
  // that.
  ImportLines(mappings, measurement).append(line, cells, clock, index);
  return line;
}

std::string to_line_protocol(DataFormat format, std::string_view data, std::string_view measurement,
                             RowClock& clock, EpochUnit unit) {
  switch (format) {
    case DataFormat::Csv:
      return csv_to_lines(data, measurement, clock, unit);
    case DataFormat::Json:
      return json_to_lines(data, measurement, clock, unit);
    case DataFormat::LineProtocol:
      break;
  }
  // Line protocol is copied without a check; measurement, clock and unit play no part in it.
  return std::string(data);
}

// The views point into `text`, which must outlive the result.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const auto& point : utils::split_points(text)) lines.push_back(point.text);
  return lines;
}

std::string first_lines(std::string_view text, std::uint64_t limit) {
  std::string out;
  std::uint64_t n = 0;
  for (const auto line : split_lines(text)) {
    // With limit 2 the first line is added alone, the second after a "\n", and the third stops the
    // loop; limit 0 gives an empty text. Counting with `n` keeps the separator even when the first
    // line is empty.
    if (n++ == limit) break;
    if (n > 1) out.push_back('\n');
    out.append(line);
  }
  return out;
}

void validate_format(DataFormat format, std::string_view data) {
  switch (format) {
    case DataFormat::LineProtocol: {
      // Each point as the server reads it; the first it would refuse fails the text.
      for (const auto& point : utils::split_points(data)) {
        const std::string_view trimmed = text::trim_unicode(point.text);
        // Blank lines and comment lines starting with "#" hold no point and are passed over.
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        if (const auto fault = utils::point_fault(trimmed))
          fail(fmt::format("第 {} 行格式错误：{}", point.line, *fault));
      }
      return;
    }
    case DataFormat::Csv: {
      // The reader of the conversion, so that what passes here is cut the same way there.
      utils::CsvReader reader(without_bom(data), utils::CsvOptions{',', false});
      std::vector<std::string> cells;
      if (!reader.next(cells)) fail("CSV 文件为空");
      // Only the number of columns is compared. A text that passes can still fail in csv_to_lines,
      // for example on a row without a numeric cell.
      const std::size_t expected = std::max<std::size_t>(cells.size(), 1);
      while (reader.next(cells))
        if (std::max<std::size_t>(cells.size(), 1) != expected)
          fail(fmt::format("第 {} 行列数不匹配", reader.line()));
      return;
    }
    case DataFormat::Json:
      try {
        // Only the syntax is tested and the parsed value dropped; that the top level is an object
        // or an array of objects is checked in json_to_lines.
        json::parse_value(without_bom(data));
      } catch (const json::JsonError& e) {
        fail(fmt::format("JSON 格式错误: {}", e.what()));
      }
      return;
  }
}

}  // namespace quorvanta::services::data_transfer
