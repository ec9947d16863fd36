// Text, points and import rows to line protocol, each value typed and each fault placed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <limits>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "services/data_transfer/exporting.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/records.hpp"
#include "services/data_transfer/send_ahead.hpp"
#include "services/data_transfer/writing.hpp"
#include "unit/services/data_transfer/transfer_cases.hpp"
#include "unit/utils/refused_targets.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/line_protocol.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services::data_transfer {
namespace {

using ::testing::StartsWith;
using transfer_cases::error_of;
using transfer_cases::k2024;
using transfer_cases::kNow;
using transfer_cases::kNowNanos;
using transfer_cases::read;
using transfer_cases::rows_of;

// ---- conversions ----------------------------------------------------------------------------

TEST(TimestampTexts, EveryAcceptedFormAndTheRefusals) {
  // With no unit given, a bare integer is a count of nanoseconds, and a date without an offset is
  // read as UTC. 08:00 at +08:00 is therefore midnight UTC, the same k2024 as the plain date.
  const std::pair<const char*, std::int64_t> good[] = {
      {"1700000000", 1700000000},
      {"-5", -5},
      {"2024-01-01 00:00:00", k2024},
      {"2024-01-01", k2024},
      {"2024-01-01T08:00:00+08:00", k2024},
      {"2024-01-01T00:00:00.123456789Z", k2024 + 123456789},
      {"2024-01-01 00:00:00.250", k2024 + 250'000'000},
      {"2024-01-01T00:00:01", k2024 + 1'000'000'000},
  };
  for (const auto& [text, nanos] : good) EXPECT_EQ(timestamp_nanos(text), nanos) << text;
  // Empty text gives no value instead of an error, which keeps a missing time apart from a
  // malformed one. RowTimes below shows such rows taking their time from the clock.
  EXPECT_EQ(timestamp_nanos(""), std::nullopt);

  // Two messages are kept apart: text that cannot be read, and a proper date that 64-bit
  // nanoseconds cannot hold. The twenty-digit integer counts as unreadable here, while the years
  // 3000 and 1500 are out of range. February 30 is refused, not rolled over into March.
  const std::pair<const char*, const char*> bad[] = {
      {"01/02/2024", "无法解析时间戳: 01/02/2024"},
      {"1700000000.5", "无法解析时间戳: 1700000000.5"},
      {"2024-01-01 00:00:00.12", "无法解析时间戳: 2024-01-01 00:00:00.12"},
      {"2024-02-30", "无法解析时间戳: 2024-02-30"},
      {"3000-01-01T00:00:00Z", "时间戳超出范围: 3000-01-01T00:00:00Z"},
      {"1500-01-01", "时间戳超出范围: 1500-01-01"},
      {"99999999999999999999", "无法解析时间戳: 99999999999999999999"},
  };
  for (const auto& [text, error] : bad)
    EXPECT_EQ(error_of([t = text] { timestamp_nanos(t); }), error) << text;
}

// Every instant of 64-bit nanoseconds reads, to the last one at either end (influxd itself takes
// all but the two lowest and the highest), and is written back the same.
TEST(TimestampTexts, TheWholeRangeOfNanoseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The lower edge is the delicate one. The minimum is second -9223372037 plus 145224192
  // nanoseconds, and that whole second alone, times 1000000000, is already below the 64-bit
  // minimum. Code that scales the seconds first and adds the fraction afterwards would overflow on
  // an instant that fits.
  const std::pair<const char*, std::int64_t> edges[] = {
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11T23:47:16.854775806Z", kMax - 1},
      {"2262-04-11T23:47:16Z", 9223372036000000000},
      {"2262-04-11T23:00:00Z", 9223369200000000000},
      {"2262-04-12T07:47:16.854775806+08:00", kMax - 1},
      {"1677-09-21T00:12:43.145224194Z", kMin + 2},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:13:00Z", -9223372020000000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  for (const auto& [text, nanos] : edges) {
    EXPECT_EQ(timestamp_nanos(text), nanos) << text;
    // Writing back gives UTC, so the +08:00 entry cannot return as its own text and is left out.
    // The others show that a fraction is written with nine digits and that a whole second has
    // none.
    if (std::string_view(text).ends_with('Z')) {
      EXPECT_EQ(time::format_rfc3339(time::Timestamp{std::chrono::nanoseconds{nanos}}), text);
    }
  }
  // These are the last and first whole seconds that fit. The lower one is 00:12:44, because
  // 00:12:43 starts before the minimum and fits only with a large enough fraction.
  EXPECT_EQ(timestamp_nanos("2262-04-11 23:47:16"), 9223372036000000000);
  EXPECT_EQ(timestamp_nanos("1677-09-21 00:12:44"), -9223372036000000000);
  // Each text is the nearest one past an edge, by one nanosecond or by one whole second, so a
  // range check that is off by one fails here.
  for (const char* beyond : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                             "2262-04-11 23:47:17", "1677-09-21 00:12:43"})
    EXPECT_EQ(error_of([beyond] { timestamp_nanos(beyond); }),
              fmt::format("时间戳超出范围: {}", beyond));
}

// A number in a coarser unit lands at the instant it means, worked out on its digits.
TEST(TimestampTexts, EpochNumbersCountTheirUnit) {
  using U = EpochUnit;
  // 1704067200.123456789 shows why the digits are used: doubles of that size lie about 240
  // nanoseconds apart, so going through one would lose the end of the fraction. Signs and
  // exponents are accepted too, and -1.5 seconds becomes -1500000000.
  const std::tuple<const char*, U, std::int64_t> good[] = {
      {"1704067200", U::Seconds, k2024},
      {"1704067200000", U::Milliseconds, k2024},
      {"1704067200000000", U::Microseconds, k2024},
      {"1704067200000000000", U::Nanoseconds, k2024},
      {"1704067200.123456789", U::Seconds, k2024 + 123456789},
      {"1.7040672e9", U::Seconds, k2024},
      {"+1704067200123", U::Milliseconds, k2024 + 123'000'000},
      {"-1.5", U::Seconds, -1'500'000'000},
      {"0.000", U::Milliseconds, 0},
      {"2024-01-01", U::Seconds, k2024},  // dates are dates whatever the unit
  };
  for (const auto& [text, unit, nanos] : good)
    EXPECT_EQ(timestamp_nanos(text, unit), nanos) << text;

  // Ten decimals of a second would need a tenth of a nanosecond, so the text is refused, not
  // rounded. 9223372037 seconds is the first whole second past the maximum. The fourth text ends
  // in two letters O, not zeros.
  const std::tuple<const char*, U, const char*> bad[] = {
      {"1704067200.1234567891", U::Seconds, "时间戳精度超过纳秒: 1704067200.1234567891"},
      {"9223372037", U::Seconds, "时间戳超出范围: 9223372037"},
      {"1e300", U::Milliseconds, "时间戳超出范围: 1e300"},
      {"17040672OO", U::Seconds, "无法解析时间戳: 17040672OO"},
  };
  for (const auto& [text, unit, error] : bad)
    EXPECT_EQ(error_of([t = text, u = unit] { timestamp_nanos(t, u); }), error) << text;

  // An absent name and an empty one both mean nanoseconds, so input that names no unit keeps the
  // default meaning of its numbers.
  const std::pair<std::optional<std::string>, U> names[] = {
      {std::nullopt, U::Nanoseconds}, {"", U::Nanoseconds},    {"s", U::Seconds},
      {"ms", U::Milliseconds},        {"us", U::Microseconds}, {"ns", U::Nanoseconds}};
  for (const auto& [name, unit] : names) EXPECT_EQ(epoch_unit(name), unit) << name.value_or("-");
  EXPECT_THAT(error_of([] { epoch_unit(std::string("sec")); }), StartsWith("未知的时间单位: sec"));

  // The unit reaches every road that reads epoch numbers: CSV and JSON text and import rows.
  RowClock clock(kNow);
  EXPECT_EQ(csv_to_lines("time,v\n1704067200,1\n", "m", clock, U::Seconds),
            fmt::format("m v=1 {}", k2024));
  // Half a millisecond is 500000 nanoseconds, so a fractional JSON time is valid once the unit is
  // coarser. In plain nanoseconds a time of 1.5 is refused, as the JSON fault table below checks.
  EXPECT_EQ(json_to_lines(R"([{"time":1704067200000,"v":1},{"time":1704067200000.5,"v":2}])", "m",
                          clock, U::Milliseconds),
            fmt::format("m v=1 {}\nm v=2 {}", k2024, k2024 + 500'000));
  // For import rows the unit travels in the time column's own mapping, which is why
  // import_row_to_line takes no unit argument.
  const auto mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time","time_unit":"ms"},
          {"source_field":"v","target_field":"v","field_type":"field","data_type":"number"}])");
  EXPECT_EQ(import_row_to_line(rows_of("[1704067200000, 1]"), mappings, "m", clock, 0),
            fmt::format("m v=1 {}", k2024));
}

// These wrappers take a plain instant and start a new clock on each call, so the first row without
// a time gets exactly that instant. The qualified name in the body reaches the namespace's own
// function, not the wrapper. Tests that look at the clock afterwards call that function directly.
std::string csv_to_lines(std::string_view data, std::string_view measurement, time::Timestamp now) {
  RowClock clock(now);
  return data_transfer::csv_to_lines(data, measurement, clock);
}
std::string json_to_lines(std::string_view data, std::string_view measurement,
                          time::Timestamp now) {
  RowClock clock(now);
  return data_transfer::json_to_lines(data, measurement, clock);
}
std::string point_to_line(const DataPoint& point) {
  RowClock clock(kNow);
  return data_transfer::point_to_line(point, clock, 0);
}

// A cell's content decides its role: a number becomes a field, other text a tag, and the time
// column the timestamp.
TEST(CsvToLines, CellsAreTrimmedTypedAndEscaped) {
  EXPECT_EQ(csv_to_lines("host,value,time\na, 1.5 ,100\n", "cpu", kNow),
            "cpu,host=a value=1.5 100");
  // Quoted cells keep their commas and quotes inside the tag; nothing of them becomes a tag or
  // field of its own. RFC 3339 time cells (as exports write them) become nanoseconds.
  EXPECT_EQ(
      csv_to_lines("time,host,v\r\n2024-01-01T00:00:00Z,\"a,b=c \"\"d\"\"\",42\r\n", "m x", kNow),
      fmt::format(R"(m\ x,host=a\,b\=c\ "d" v=42 {})", k2024));
  // The time header is matched whatever its case. Were it not, Time would be an ordinary column.
  EXPECT_EQ(csv_to_lines("Time,v\n,1", "m", kNow),
            fmt::format("m v=1 {}", kNow.time_since_epoch().count()));
  EXPECT_EQ(csv_to_lines("a,b\n", "m", kNow), "");
  // Tags come before fields whatever the column order, so y moves ahead of n and x. A number keeps
  // its spelling, -1e3, and the empty cell z is dropped.
  EXPECT_EQ(csv_to_lines("n,x,y,z\n42,-1e3,abc,\n", "m", kNow),
            fmt::format("m,y=abc n=42,x=-1e3 {}", kNowNanos));
}

// Rows without a time of their own each get one: the clock read once, then one nanosecond more
// per row in file order, whether the time is empty, null or missing.
TEST(RowTimes, EveryRowItsOwnTimeInFileOrder) {
  RowClock csv(kNow);
  // The offset is the row's place in the file, not the count of times handed out. The third row
  // gets the start plus 2 although the second brought its own time, while taken() counts just the
  // two rows that needed the clock.
  EXPECT_EQ(data_transfer::csv_to_lines("time,v\n,1\n5,2\n,3\n", "m", csv),
            fmt::format("m v=1 {}\nm v=2 5\nm v=3 {}", kNowNanos, kNowNanos + 2));
  EXPECT_EQ(csv.taken(), 2u);
  RowClock no_column(kNow);
  EXPECT_EQ(data_transfer::csv_to_lines("v\n1\n2\n", "m", no_column),
            fmt::format("m v=1 {}\nm v=2 {}", kNowNanos, kNowNanos + 1));
  RowClock json(kNow);
  EXPECT_EQ(
      data_transfer::json_to_lines(R"([{"v":1,"time":null},{"v":2},{"v":3,"time":""}])", "m", json),
      fmt::format("m v=1 {}\nm v=2 {}\nm v=3 {}", kNowNanos, kNowNanos + 1, kNowNanos + 2));
  EXPECT_EQ(json.taken(), 3u);
}

// One number reader for every path: overflow refused naming its row and column, underflow
// written as the nearest double (zero of its sign).
TEST(Numbers, OverflowRefusedUnderflowKeptOnEveryPath) {
  // 0.5e-320 is tiny but still has a nonzero double, so its spelling is kept. 1e-400 has none and
  // becomes 0, or -0 when negative.
  EXPECT_EQ(csv_to_lines("time,v\n1,1e-400\n2,-1e-400\n3,0.5e-320\n", "m", kNow),
            "m v=0 1\nm v=-0 2\nm v=0.5e-320 3");
  EXPECT_EQ(error_of([] { csv_to_lines("time,v\n1,1\n2,1e400\n", "m", kNow); }),
            "第 3 行 \"v\" 列的数值超出范围: 1e400");
  EXPECT_EQ(error_of([] { csv_to_lines("time,v\n1,-123456789e999999999999\n", "m", kNow); }),
            "第 2 行 \"v\" 列的数值超出范围: -123456789e999999999999");
  EXPECT_EQ(json_to_lines(R"({"v":"1e-400","w":1e-400,"time":1})", "m", kNow), "m v=0,w=0 1");
  EXPECT_EQ(error_of([] { json_to_lines(R"([{"v":1},{"v":"1e400"}])", "m", kNow); }),
            "第 2 个对象转换失败: 字段 \"v\" 的数值超出范围: 1e400");
  // A bare 1e400 is refused by the JSON parser before any object is converted, so the message is a
  // parse failure with no field name. The quoted form above gets as far as the number reader,
  // which names the object and the field.
  EXPECT_THAT(error_of([] { json_to_lines(R"({"v":1e400})", "m", kNow); }),
              StartsWith("JSON 解析失败: number out of range"));

  const auto mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time"},
          {"source_field":"col","target_field":"v","field_type":"field","data_type":"number"}])");
  RowClock clock(kNow);
  // The index is zero-based and messages add one, so index 4 is reported as row 5. They name the
  // source column, col, and not the target field v.
  auto row = [&](const char* text, std::uint64_t index) {
    return import_row_to_line(rows_of(text), mappings, "m", clock, index);
  };
  EXPECT_EQ(row(R"([1,"1e-400"])", 0), "m v=0 1");
  EXPECT_EQ(row(R"([1,"-1e-400"])", 0), "m v=-0 1");
  EXPECT_EQ(row(R"([1,"0.000"])", 0), "m v=0 1");
  EXPECT_EQ(error_of([&] { row(R"([1,"1e400"])", 4); }), "第 5 行 \"col\" 列的数值超出范围: 1e400");
  EXPECT_EQ(error_of([&] { row(R"([1,"-1e400"])", 0); }),
            "第 1 行 \"col\" 列的数值超出范围: -1e400");
  // The exponent alone does not decide. 1000e306 is 1e309, past the largest double of about
  // 1.8e308, while 0.001e306 below has the same exponent and is only 1e303.
  EXPECT_EQ(error_of([&] { row(R"([1,"1000e306"])", 0); }),
            "第 1 行 \"col\" 列的数值超出范围: 1000e306");
  EXPECT_EQ(row(R"([1,"0.001e306"])", 0), fmt::format("m v={} 1", utils::float_text(1e303)));
}

// A leading byte-order mark (spreadsheet programs write one) is no part of the first name.
TEST(ByteOrderMark, StrippedFromCsvAndJson) {
  // If the mark stayed on the first name, that column would no longer be called time, and 7 would
  // be read as a field instead of the timestamp.
  EXPECT_EQ(csv_to_lines("\xEF\xBB\xBF"
                         "time,v\r\n7,1\r\n8,2\r\n",
                         "m", kNow),
            "m v=1 7\nm v=2 8");
  EXPECT_EQ(json_to_lines("\xEF\xBB\xBF[{\"time\":7,\"v\":1}]", "m", kNow), "m v=1 7");
  EXPECT_EQ(error_of([] {
              // The literal is split after the mark because a hex escape takes as many hex digits
              // as follow it: the a of the header would otherwise join the last escape.
              validate_format(DataFormat::Csv,
                              "\xEF\xBB\xBF"
                              "a,b\n1,2");
            }),
            "(no error)");
  EXPECT_EQ(error_of([] { validate_format(DataFormat::Json, "\xEF\xBB\xBF[1]"); }), "(no error)");
}

// Lines are counted from the header as 1. A blank line between rows counts and fails as a row with
// the wrong number of columns, and a trailing comma adds an empty cell. nan and -inf are refused
// as numbers, not kept as tags, and a line feed inside a quoted tag fails its row.
TEST(CsvToLines, FaultsNameTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "CSV 文件为空"},
      {"host,status\na,ok", "第 2 行没有有效的数值字段"},
      {"a,v\nx,1\nx,2,3", "第 3 行列数不匹配"},
      {"a,v\nx,1\n\nx,2", "第 3 行列数不匹配"},
      {"a,v\nx,1\nx,2\ny,3,", "第 4 行列数不匹配"},
      {"time,v\nsoon,1", "第 2 行数据无效: 无法解析时间戳: soon"},
      {"a,v\n\"x\ny\",1", "第 2 行数据无效"},
      {"a,v\nx,nan", "第 2 行数据无效: 字段值必须是有限的数字: nan"},
      {"a,v\nx,-inf", "第 2 行数据无效: 字段值必须是有限的数字: -inf"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_THAT(error_of([t = text] { csv_to_lines(t, "m", kNow); }), StartsWith(error)) << text;
}

TEST(JsonToLines, MembersInKeyOrderAndTheFaults) {
  const std::string now = fmt::format(" {}", kNowNanos);
  // Fields come out in key order, so ok precedes v although the input has them the other way
  // round. A null member is left out, and a string that is not a number becomes a tag.
  EXPECT_EQ(json_to_lines(R"({"v":1,"host":"a","ok":true,"n":null})", "m", kNow),
            "m,host=a ok=true,v=1" + now);
  EXPECT_EQ(json_to_lines(R"({"v":"2.5"})", "m", kNow), "m v=2.5" + now);
  EXPECT_EQ(
      json_to_lines(R"([{"v":1,"time":"2024-01-01T00:00:00Z"},{"v":2.5,"time":7}])", "m", kNow),
      fmt::format("m v=1 {}\nm v=2.5 7", k2024));
  // In a tag the space, comma and equals sign are escaped, but the double quote is written as it
  // is. Quotes are escaped only inside text fields, as PointToLine shows.
  EXPECT_EQ(json_to_lines(R"({"v":1,"h":"x\" y=1,z"})", "m", kNow), R"(m,h=x"\ y\=1\,z v=1)" + now);
  EXPECT_EQ(json_to_lines("[]", "m", kNow), "");

  // A fault in an array is prefixed with the position of its element, counted from 1. The same
  // fault in a single object has no prefix.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"host":"a"})", "没有有效的数值字段"},
      {R"([{"v":1},5])", "第 2 个元素不是对象"},
      {R"([{"v":1},{"h":"x"}])", "第 2 个对象转换失败: 没有有效的数值字段"},
      {"5", "JSON 必须是对象或对象数组"},
      {"[1,", "JSON 解析失败: "},
      {R"({"v":1,"time":1.5})", "无法解析时间戳: 1.5"},
      {R"({"v":1,"h":"a\nb"})", "名称和值中不能包含回车或换行符"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_THAT(error_of([t = text] { json_to_lines(t, "m", kNow); }), StartsWith(error)) << text;
}

// The JSON spelling picks the field type: 2.0 is a float, written 2, while 2 is an integer,
// written 2i. 18446744073709551615 is beyond a signed 64-bit integer, so it has no i suffix. null
// and arrays are written as quoted text.
TEST(PointToLine, FieldTypesFromJsonTypes) {
  auto point = read<DataPoint>(
      R"({"measurement":"m","tags":{"h":"a b"},"fields":{"a":2.0,"b":2,"c":"q\"\\","d":true,)"
      R"("e":null,"f":[1],"g":18446744073709551615},"timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(point_to_line(point),
            fmt::format(R"(m,h=a\ b a=2,b=2i,c="q\"\\",d=true,e="null",f="[1]",)"
                        R"(g=18446744073709551615 {})",
                        k2024));

  auto no_fields = read<DataPoint>(R"({"measurement":"m","tags":{"h":"a"},"fields":{}})");
  EXPECT_EQ(error_of([&] { point_to_line(no_fields); }), "数据点必须包含至少一个字段");
  // A point beyond 64-bit nanoseconds is read, so that it can fail on its own.
  auto far = read<DataPoint>(
      R"({"measurement":"m","tags":{},"fields":{"v":1},"timestamp":"3000-01-01T00:00:00Z"})");
  EXPECT_EQ(error_of([&] { point_to_line(far); }), "时间戳超出范围: 3000-01-01T00:00:00Z");
  // The timestamp that could not be converted is still held as its own text, so the point is
  // written back unchanged.
  EXPECT_EQ(json::write(far), R"({"measurement":"m","tags":{},"fields":{"v":1},)"
                              R"("timestamp":"3000-01-01T00:00:00Z"})");
}

// Cells meet mappings by position: the first cell goes to the first mapping, and the source names
// do not select anything here. A field with no data_type is text, so the number 42 becomes "42" in
// quotes.
TEST(ImportRows, MappingsDecideEachValue) {
  const auto mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time"},
          {"source_field":"h","target_field":"host","field_type":"tag"},
          {"source_field":"v","target_field":"value","field_type":"field","data_type":"number"},
          {"source_field":"s","target_field":"s","field_type":"field"},
          {"source_field":"b","target_field":"b","field_type":"field","data_type":"boolean"}])");
  RowClock clock(kNow);
  auto line = [&](std::string_view row) {
    return import_row_to_line(rows_of(row), mappings, "m", clock, 0);
  };
  // Unlike CSV cells, numbers in import rows are written in a normal form: "1.50" becomes 1.5 and
  // "1e3" below becomes 1000.
  EXPECT_EQ(line(R"([1700000000,"a b","1.50",42,"TRUE"])"),
            R"(m,host=a\ b value=1.5,s="42",b=true 1700000000)");
  EXPECT_EQ(line(R"(["2024-01-01","a=b,c d","1e3","say \"x\"","0"])"),
            fmt::format(R"(m,host=a\=b\,c\ d value=1000,s="say \"x\"",b=false {})", k2024));
  // Missing values are not visited; an empty tag is left out.
  EXPECT_EQ(line(R"(["7",""  ,"2"])"), "m value=2 7");
  // An empty text is a value of a text field, no value of a number or a boolean; null is none.
  EXPECT_EQ(line(R"(["7","a","","",""])"), R"(m,host=a s="" 7)");
  // A text field keeps its line feed; numbers, booleans and times are read without the white
  // space around them (cells separated by ", ").
  EXPECT_EQ(line(R"([" 7"," a"," 2.5 ","line1\nline2"," true"])"),
            "m,host=\\ a value=2.5,s=\"line1\nline2\",b=true 7");

  // The row with null fails because v was its only field and null supplies no value; a tag alone
  // does not make a line.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["01/02/2024","a","1"])", "无法解析时间戳: 01/02/2024"},
      {R"([1,"a","x1"])", "无效的数字值: x1"},
      {R"([1,"a","1","s","YES"])", "无效的布尔值: YES"},
      {R"([1,"a",null])", "至少需要一个字段值"},
      {R"([1,"a\nb","1"])", "名称和值中不能包含回车或换行符"},
  };
  for (const auto& [row, error] : cases)
    EXPECT_THAT(error_of([&line, r = row] { line(r); }), StartsWith(error)) << row;

  // Field types are matched by exact case, so Field is unknown although field is valid. The copy
  // leaves the shared mappings intact for the checks that follow.
  auto capital = mappings;
  capital[1].field_type = "Field";
  EXPECT_EQ(
      error_of([&] { import_row_to_line(rows_of(R"([1,"a","1"])"), capital, "m", clock, 0); }),
      "未知字段类型: Field");

  // One writer for the rows of an import, read from the text: each line as the row alone
  // gives it, nothing of a row that failed, nothing of one line left in the next.
  const char* const rows[] = {R"([1700000000,"a b","1.50",42,"TRUE"])",
                              R"([1,"a","x1"])",
                              R"(["7",""  ,"2"])",
                              R"([1,"a\nb","1"])",
                              R"(["7","a","","",""])",
                              R"(["8","\u0041\\z","3",null,"1"])"};
  std::string text = "[";
  // Starting from text that is already there shows that the writer appends and does not clear what
  // it is given.
  std::string expected = "kept";
  for (const char* row : rows) {
    text += (text.size() > 1 ? "," : "") + std::string(row);
    try {
      // A row that throws adds nothing, since line(row) runs before anything is appended, so the
      // line feed is not left behind either. Two of the six rows fail, which leaves four lines.
      expected += "\n" + line(row);
    } catch (const ConversionError&) {
    }
  }
  // One writer serves the whole import, so anything it keeps between rows could leak. Failing and
  // short rows therefore follow fuller ones.
  ImportLines writer(mappings, "m");
  std::string out = "kept";
  std::uint64_t index = 0;
  ImportRows::of_text(text += "]").each([&](std::span<const json::Cell> cells) {
    // The line feed goes in before the row is known to convert, so the length is noted first to
    // allow taking it back.
    const std::size_t mark = out.size();
    out.push_back('\n');
    try {
      // The index is raised before append runs, so a failing row counts too and later rows keep
      // their true numbers. The final check relies on this by expecting all six.
      writer.append(out, cells, clock, index++);
    } catch (const ConversionError&) {
      // After a failure the writer must have removed its own partial line, leaving only the line
      // feed added here. The caller then removes that as well.
      EXPECT_EQ(out.size(), mark + 1);
      out.resize(mark);
    }
  });
  EXPECT_EQ(out, expected);
  EXPECT_EQ(index, std::size(rows));
}

// An integer field is written as one, every digit kept; what is not a whole number within 64
// bits fails its row, named.
TEST(ImportRows, IntegerFieldsKeepEveryDigit) {
  const auto mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time"},
          {"source_field":"count","target_field":"count","field_type":"field","data_type":"integer"}])");
  RowClock clock(kNow);
  // 9007199254740993 is 2 to the 53rd plus 1, which a double cannot hold, so the value must not
  // pass through one. 3.0 is accepted because its value is whole.
  const std::pair<const char*, const char*> good[] = {
      {"[1, 9223372036854775807]", "m count=9223372036854775807i 1"},
      {R"([1, "-9007199254740993"])", "m count=-9007199254740993i 1"},
      {R"([1, " 42 "])", "m count=42i 1"},
      {"[1, 3.0]", "m count=3i 1"},
  };
  for (const auto& [row, expected] : good)
    EXPECT_EQ(import_row_to_line(rows_of(row), mappings, "m", clock, 0), expected) << row;
  // Not being whole and being too large are separate faults. 9223372036854775808 is a whole number
  // one past the maximum, so it gets the range message.
  const std::pair<const char*, const char*> bad[] = {
      {"[1, 2.5]", "第 1 行 \"count\" 列不是整数: 2.5"},
      {R"([1, "x"])", "第 1 行 \"count\" 列不是整数: x"},
      {R"([1, "9223372036854775808"])", "第 1 行 \"count\" 列的数值超出范围: 9223372036854775808"},
  };
  for (const auto& [row, error] : bad)
    EXPECT_EQ(error_of([&, r = row] { import_row_to_line(rows_of(r), mappings, "m", clock, 0); }),
              error)
        << row;
}

TEST(ValidateFormat, PointsAsTheServerReadsThemAndTheShapeOfOtherTexts) {
  const std::tuple<DataFormat, const char*, const char*> cases[] = {
      {DataFormat::LineProtocol, "cpu value=1\ncpu", "第 2 行格式错误：至少需要测量名和字段"},
      {DataFormat::LineProtocol, "\ncpu value=1\n# note\ncpu s=\"a\nb\" 1", ""},
      {DataFormat::LineProtocol, "\ncpu value=1\nfoo bar", "第 3 行格式错误：字段 \"bar\" 没有值"},
      {DataFormat::LineProtocol, "cpu s=\"a\nb\"\ncpu v=x", "第 3 行格式错误：字段 \"v\" 的值"},
      {DataFormat::Csv, "", "CSV 文件为空"},
      {DataFormat::Csv, "a,b\n1,2,3", "第 2 行列数不匹配"},
      {DataFormat::Csv, "a,b\n\"x,y\",1", ""},
      {DataFormat::Csv, "a,b\r\n\"x\r\ny\",1\r\n1,2,3", "第 4 行列数不匹配"},
      {DataFormat::Csv, "a,b\n1,2\n\n3,4", "第 3 行列数不匹配"},
      {DataFormat::Csv, "a,b", ""},
      {DataFormat::Json, "42", ""},
      {DataFormat::Json, "[1,]", "JSON 格式错误: "},
  };
  for (const auto& [format, text, error] : cases) {
    const std::string got = error_of([f = format, t = text] { validate_format(f, t); });
    // This tests the first character, which is the terminating zero when the expected error is
    // empty. StartsWith with an empty text would match any message and hide a failure.
    if (*error)
      EXPECT_THAT(got, StartsWith(error)) << text;
    else
      EXPECT_EQ(got, "(no error)") << text;
  }
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += fmt::format("m v={}\n", i);
  // The line feed after the last line taken is dropped, so two lines come back with a single
  // separator.
  EXPECT_EQ(first_lines(lines, 2), "m v=1\nm v=2");
  EXPECT_EQ(first_lines(lines, 0), "");
  // The text ends in a line feed, and that must not count as a twenty-sixth, empty line.
  EXPECT_EQ(split_lines(lines).size(), 25u);
}

}  // namespace
}  // namespace quorvanta::services::data_transfer
