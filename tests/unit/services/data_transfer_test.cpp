// Text, points and import rows to line protocol; the write, import and export records; batching
// through a recording sink; the export writers and the size estimate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "services/data_transfer/exporting.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/records.hpp"
#include "services/data_transfer/send_ahead.hpp"
#include "services/data_transfer/writing.hpp"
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

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The clock is a fixed instant, so a row without a time of its own has an expected output that can
// be written down exactly.
const time::Timestamp kNow{std::chrono::nanoseconds(1'234'000'000'000'000'000)};
// The same instant as kNow in plain nanoseconds, for building expected lines. Change both
// together, or the expected times no longer match what the clock hands out.
constexpr std::int64_t kNowNanos = 1'234'000'000'000'000'000;
// The LL suffix makes the product a 64-bit one: 1704067200 times 10^9 is about 1.7e18, under the
// signed limit of about 9.2e18.
constexpr std::int64_t k2024 = 1704067200LL * 1'000'000'000;  // 2024-01-01T00:00:00Z

// Turns a throw into a text that can be compared, so a case that wrongly succeeds shows up as "(no
// error)" in the failure output. What does not derive from std::exception passes through and fails
// the test by itself.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Parses the text to a JSON value first and builds the record from that, so a syntax error and a
// record refusal both come out of the same call.
template <typename T>
T read(std::string_view text) {
  return json::from_value<T>(json::parse_value(text));
}

// The text must hold a JSON array; as_array throws on another kind of value.
boost::json::array rows_of(std::string_view text) {
  return json::parse_value(text).as_array();
}

// ---- conversions ----------------------------------------------------------------------------

TEST(TimestampTexts, EveryAcceptedFormAndTheRefusals) {
  // A bare integer is taken as nanoseconds, negative ones included. A date without a zone counts
  // as UTC, and an offset is subtracted: 08:00 at +08:00 is midnight UTC, hence k2024 again.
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
  // An empty text is no error but "no time given". The row converters depend on this difference to
  // hand such a row a time from the clock.
  EXPECT_EQ(timestamp_nanos(""), std::nullopt);

  // Two refusals are kept apart: a text that cannot be read, and a real date that does not fit.
  // Signed 64-bit nanoseconds reach from about 1677 to 2262, so the years 1500 and 3000 are out of
  // range, while 30 February is not a date at all.
  const std::pair<const char*, const char*> bad[] = {
      {"01/02/2024", "无法解析时间戳: 01/02/2024"},
      {"1700000000.5", "无法解析时间戳: 1700000000.5"},
      {"2024-01-01 00:00:00.12", "无法解析时间戳: 2024-01-01 00:00:00.12"},
      {"2024-02-30", "无法解析时间戳: 2024-02-30"},
      {"3000-01-01T00:00:00Z", "时间戳超出范围: 3000-01-01T00:00:00Z"},
      {"1500-01-01", "时间戳超出范围: 1500-01-01"},
      {"99999999999999999999", "无法解析时间戳: 99999999999999999999"},
  };
  // The init capture copies the text into an ordinary variable, because C++17 does not let a
  // lambda capture a structured binding by name.
  for (const auto& [text, error] : bad)
    EXPECT_EQ(error_of([t = text] { timestamp_nanos(t); }), error) << text;
}

// A number in a coarser unit lands at the instant it means, worked out on its digits.
TEST(TimestampTexts, EpochNumbersCountTheirUnit) {
  using U = EpochUnit;
  // Working on the digits matters for 1704067200.123456789: a double near that size moves in steps
  // of roughly 240 nanoseconds and would lose the tail. In seconds, -1.5 becomes -1'500'000'000.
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
  for (const auto& [text, unit, nanos] : good) EXPECT_EQ(timestamp_nanos(text, unit), nanos) << text;

  // A tenth decimal of a second lies below one nanosecond and is refused, not rounded. 9223372037
  // seconds is 9223372037000000000 ns, just above the largest signed 64-bit value
  // 9223372036854775807. The third kind of text ends in the letter O, not in zeros.
  const std::tuple<const char*, U, const char*> bad[] = {
      {"1704067200.1234567891", U::Seconds, "时间戳精度超过纳秒: 1704067200.1234567891"},
      {"9223372037", U::Seconds, "时间戳超出范围: 9223372037"},
      {"1e300", U::Milliseconds, "时间戳超出范围: 1e300"},
      {"17040672OO", U::Seconds, "无法解析时间戳: 17040672OO"},
  };
  for (const auto& [text, unit, error] : bad)
    EXPECT_EQ(error_of([t = text, u = unit] { timestamp_nanos(t, u); }), error) << text;

  // A missing name and an empty one both fall back to nanoseconds; an unknown name is refused, not
  // replaced by the default.
  const std::pair<std::optional<std::string>, U> names[] = {
      {std::nullopt, U::Nanoseconds}, {"", U::Nanoseconds}, {"s", U::Seconds},
      {"ms", U::Milliseconds},        {"us", U::Microseconds}, {"ns", U::Nanoseconds}};
  for (const auto& [name, unit] : names) EXPECT_EQ(epoch_unit(name), unit) << name.value_or("-");
  EXPECT_THAT(error_of([] { epoch_unit(std::string("sec")); }), StartsWith("未知的时间单位: sec"));

  // The unit reaches every road that reads epoch numbers: CSV and JSON text and import rows.
  RowClock clock(kNow);
  // The rows here bring their own times, so the clock is passed but adds nothing to the expected
  // lines.
  EXPECT_EQ(csv_to_lines("time,v\n1704067200,1\n", "m", clock, U::Seconds),
            fmt::format("m v=1 {}", k2024));
  // Half a millisecond is 500'000 ns, so the second row shows that a fraction in a JSON number
  // survives the change of unit.
  EXPECT_EQ(json_to_lines(R"([{"time":1704067200000,"v":1},{"time":1704067200000.5,"v":2}])", "m",
                          clock, U::Milliseconds),
            fmt::format("m v=1 {}\nm v=2 {}", k2024, k2024 + 500'000));
  // Import rows take the unit from the time mapping itself and not from an argument of the call.
  const auto mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time","time_unit":"ms"},
          {"source_field":"v","target_field":"v","field_type":"field","data_type":"number"}])");
  // The last argument is the row's zero-based index, used for its clock time and for the row
  // number in error texts.
  EXPECT_EQ(import_row_to_line(rows_of("[1704067200000, 1]"), mappings, "m", clock, 0),
            fmt::format("m v=1 {}", k2024));
}

// This and the next two helpers make a new clock per call, so the first row without a time gets
// exactly `now`. Tests that inspect the clock call the data_transfer:: functions with a clock they
// hold themselves.
std::string csv_to_lines(std::string_view data, std::string_view measurement, time::Timestamp now) {
  RowClock clock(now);
  return data_transfer::csv_to_lines(data, measurement, clock);
}
// The qualified name reaches the function under test and not this helper of the same name.
std::string json_to_lines(std::string_view data, std::string_view measurement,
                          time::Timestamp now) {
  RowClock clock(now);
  return data_transfer::json_to_lines(data, measurement, clock);
}
// Converts as the first point of a request (index 0), so a point without a time would get kNow
// itself.
std::string point_to_line(const DataPoint& point) {
  RowClock clock(kNow);
  return data_transfer::point_to_line(point, clock, 0);
}

TEST(CsvToLines, CellsAreTrimmedTypedAndEscaped) {
  // With no mapping, the content decides the place: text becomes a tag, a number becomes a field,
  // and the column named time supplies the timestamp. The blanks around 1.5 are gone before the
  // cell is judged.
  EXPECT_EQ(csv_to_lines("host,value,time\na, 1.5 ,100\n", "cpu", kNow),
            "cpu,host=a value=1.5 100");
  // Quoted cells keep their commas and quotes inside the tag; nothing of them becomes a tag or
  // field of its own. RFC 3339 time cells (as exports write them) become nanoseconds.
  EXPECT_EQ(
      csv_to_lines("time,host,v\r\n2024-01-01T00:00:00Z,\"a,b=c \"\"d\"\"\",42\r\n", "m x", kNow),
      fmt::format(R"(m\ x,host=a\,b\=c\ "d" v=42 {})", k2024));
  // The time column is found whatever its case. Its empty cell gives the row the clock's time, and
  // the column does not turn into a tag or a field.
  EXPECT_EQ(csv_to_lines("Time,v\n,1", "m", kNow),
            fmt::format("m v=1 {}", kNow.time_since_epoch().count()));
  // A header without rows gives an empty text, unlike an empty file, which is refused.
  EXPECT_EQ(csv_to_lines("a,b\n", "m", kNow), "");
  // Tags are written ahead of fields although y comes third in the file, and the empty cell z is
  // left out. The number keeps its spelling: -1e3 is not rewritten as -1000.
  EXPECT_EQ(csv_to_lines("n,x,y,z\n42,-1e3,abc,\n", "m", kNow),
            fmt::format("m,y=abc n=42,x=-1e3 {}", kNowNanos));
}

// Rows without a time of their own each get one: the clock read once, then one nanosecond more
// per row in file order, whether the time is empty, null or missing.
TEST(RowTimes, EveryRowItsOwnTimeInFileOrder) {
  // The second row has its own time 5, yet the third gets kNow + 2 and not kNow + 1: the offset is
  // the row's position, not the number of times handed out.
  RowClock csv(kNow);
  EXPECT_EQ(data_transfer::csv_to_lines("time,v\n,1\n5,2\n,3\n", "m", csv),
            fmt::format("m v=1 {}\nm v=2 5\nm v=3 {}", kNowNanos, kNowNanos + 2));
  // taken() counts just the rows that needed the clock, here the first and the third.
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
  // 1e-400 is too small for a double and becomes 0, with -0 for the negative one. 0.5e-320 is
  // still a subnormal double, so it is kept and written with its own digits.
  EXPECT_EQ(csv_to_lines("time,v\n1,1e-400\n2,-1e-400\n3,0.5e-320\n", "m", kNow),
            "m v=0 1\nm v=-0 2\nm v=0.5e-320 3");
  EXPECT_EQ(error_of([] { csv_to_lines("time,v\n1,1\n2,1e400\n", "m", kNow); }),
            "第 3 行 \"v\" 列的数值超出范围: 1e400");
  EXPECT_EQ(error_of([] { csv_to_lines("time,v\n1,-123456789e999999999999\n", "m", kNow); }),
            "第 2 行 \"v\" 列的数值超出范围: -123456789e999999999999");
  EXPECT_EQ(json_to_lines(R"({"v":"1e-400","w":1e-400,"time":1})", "m", kNow), "m v=0,w=0 1");
  // JSON has no header, so objects count from 1 and the second object is reported as 2.
  EXPECT_EQ(error_of([] { json_to_lines(R"([{"v":1},{"v":"1e400"}])", "m", kNow); }),
            "第 2 个对象转换失败: 字段 \"v\" 的数值超出范围: 1e400");
  // A bare 1e400 is already refused by the JSON parser and never reaches the converter. The quoted
  // form above passes the parser, which is why its message names the field instead.
  EXPECT_THAT(error_of([] { json_to_lines(R"({"v":1e400})", "m", kNow); }),
              StartsWith("JSON 解析失败: number out of range"));

  // Source and target names differ on purpose: the errors below name the source column "col", the
  // written line uses the target "v".
  const auto mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time"},
          {"source_field":"col","target_field":"v","field_type":"field","data_type":"number"}])");
  RowClock clock(kNow);
  // `index` counts from zero while messages count from one, so index 4 must be reported as row 5.
  auto row = [&](const char* text, std::uint64_t index) {
    return import_row_to_line(rows_of(text), mappings, "m", clock, index);
  };
  EXPECT_EQ(row(R"([1,"1e-400"])", 0), "m v=0 1");
  EXPECT_EQ(row(R"([1,"-1e-400"])", 0), "m v=-0 1");
  EXPECT_EQ(row(R"([1,"0.000"])", 0), "m v=0 1");
  EXPECT_EQ(error_of([&] { row(R"([1,"1e400"])", 4); }), "第 5 行 \"col\" 列的数值超出范围: 1e400");
  EXPECT_EQ(error_of([&] { row(R"([1,"-1e400"])", 0); }),
            "第 1 行 \"col\" 列的数值超出范围: -1e400");
  // The range is judged on the value, not on the exponent as written. 1000e306 is 1e309, above the
  // largest double of about 1.8e308, whereas 0.001e306 further down is 1e303 and passes.
  EXPECT_EQ(error_of([&] { row(R"([1,"1000e306"])", 0); }),
            "第 1 行 \"col\" 列的数值超出范围: 1000e306");
  EXPECT_EQ(row(R"([1,"0.001e306"])", 0), fmt::format("m v={} 1", utils::float_text(1e303)));
}

// A leading byte-order mark (spreadsheet programs write one) is no part of the first name.
TEST(ByteOrderMark, StrippedFromCsvAndJson) {
  // If the mark stayed, the first column would not be called "time": its values would be written
  // as fields and the rows would take the clock's time instead of 7 and 8.
  EXPECT_EQ(csv_to_lines("\xEF\xBB\xBF"
                         "time,v\r\n7,1\r\n8,2\r\n",
                         "m", kNow),
            "m v=1 7\nm v=2 8");
  EXPECT_EQ(json_to_lines("\xEF\xBB\xBF[{\"time\":7,\"v\":1}]", "m", kNow), "m v=1 7");
  // The literal is split after the mark because the text goes on with "a", a hex digit that the
  // compiler would otherwise read as part of the \xBF escape.
  EXPECT_EQ(error_of([] {
              validate_format(DataFormat::Csv,
                              "\xEF\xBB\xBF"
                              "a,b\n1,2");
            }),
            "(no error)");
  // Validation looks at the JSON syntax, so a list holding a plain number passes here although
  // json_to_lines would refuse it.
  EXPECT_EQ(error_of([] { validate_format(DataFormat::Json, "\xEF\xBB\xBF[1]"); }), "(no error)");
}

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
  // Just the start of the message is compared, since some of the expected texts leave off the
  // detail that follows.
  for (const auto& [text, error] : cases)
    EXPECT_THAT(error_of([t = text] { csv_to_lines(t, "m", kNow); }), StartsWith(error)) << text;
}

TEST(JsonToLines, MembersInKeyOrderAndTheFaults) {
  // The leading blank belongs to the suffix, since line protocol separates the fields from the
  // time with one.
  const std::string now = fmt::format(" {}", kNowNanos);
  // Members are written in key order, so `ok` precedes `v` although `v` came first. The null
  // member is dropped, and a boolean becomes a field, not a tag.
  EXPECT_EQ(json_to_lines(R"({"v":1,"host":"a","ok":true,"n":null})", "m", kNow),
            "m,host=a ok=true,v=1" + now);
  // A string that reads as a number becomes a field, the same choice as for a CSV cell.
  EXPECT_EQ(json_to_lines(R"({"v":"2.5"})", "m", kNow), "m v=2.5" + now);
  EXPECT_EQ(
      json_to_lines(R"([{"v":1,"time":"2024-01-01T00:00:00Z"},{"v":2.5,"time":7}])", "m", kNow),
      fmt::format("m v=1 {}\nm v=2.5 7", k2024));
  // Blank, equals sign and comma are escaped inside the tag value, so the text cannot open another
  // tag or field. The quote needs no escape in a tag.
  EXPECT_EQ(json_to_lines(R"({"v":1,"h":"x\" y=1,z"})", "m", kNow), R"(m,h=x"\ y\=1\,z v=1)" + now);
  EXPECT_EQ(json_to_lines("[]", "m", kNow), "");

  // A lone object is refused without a position, while one inside a list is named by its place
  // counting from 1. The time 1.5 fails because without a unit it would mean one and a half
  // nanoseconds.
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

TEST(PointToLine, FieldTypesFromJsonTypes) {
  // Here the JSON type alone decides: 2.0 is a float, 2 an integer with the suffix i.
  // 18446744073709551615 does not fit a signed 64-bit integer and is written without the suffix.
  // Null and the list become quoted texts instead of being dropped.
  auto point = read<DataPoint>(
      R"({"measurement":"m","tags":{"h":"a b"},"fields":{"a":2.0,"b":2,"c":"q\"\\","d":true,)"
      R"("e":null,"f":[1],"g":18446744073709551615},"timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(point_to_line(point),
            fmt::format(R"(m,h=a\ b a=2,b=2i,c="q\"\\",d=true,e="null",f="[1]",)"
                        R"(g=18446744073709551615 {})",
                        k2024));

  // A line needs at least one field, so a point with tags alone is refused.
  auto no_fields = read<DataPoint>(R"({"measurement":"m","tags":{"h":"a"},"fields":{}})");
  EXPECT_EQ(error_of([&] { point_to_line(no_fields); }), "数据点必须包含至少一个字段");
  // A point beyond 64-bit nanoseconds is read, so that it can fail on its own.
  auto far = read<DataPoint>(
      R"({"measurement":"m","tags":{},"fields":{"v":1},"timestamp":"3000-01-01T00:00:00Z"})");
  EXPECT_EQ(error_of([&] { point_to_line(far); }), "时间戳超出范围: 3000-01-01T00:00:00Z");
  // The record keeps the text it was given, so a point that cannot be converted can still be
  // echoed unchanged in an error.
  EXPECT_EQ(json::write(far), R"({"measurement":"m","tags":{},"fields":{"v":1},)"
                              R"("timestamp":"3000-01-01T00:00:00Z"})");
}

TEST(ImportRows, MappingsDecideEachValue) {
  // Mappings go with cells by position: the first describes cell 0, the second cell 1, and so on.
  // The mapping for `s` has no data_type and therefore yields text.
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
  // 42 goes into a text field and is quoted, "1.50" is read as a number and written as 1.5, and
  // booleans are read in any case.
  EXPECT_EQ(line(R"([1700000000,"a b","1.50",42,"TRUE"])"),
            R"(m,host=a\ b value=1.5,s="42",b=true 1700000000)");
  // The escapes differ by place: in a tag the blank, comma and equals sign are escaped, in a text
  // field the quotes are. "0" counts as false.
  EXPECT_EQ(line(R"(["2024-01-01","a=b,c d","1e3","say \"x\"","0"])"),
            fmt::format(R"(m,host=a\=b\,c\ d value=1000,s="say \"x\"",b=false {})", k2024));
  // Missing values are not visited; an empty tag is left out.
  EXPECT_EQ(line(R"(["7",""  ,"2"])"), "m value=2 7");
  // A text field keeps its line feed; numbers, booleans and times are read without the white
  // space around them (cells separated by ", ").
  EXPECT_EQ(line(R"([" 7"," a"," 2.5 ","line1\nline2"," true"])"),
            "m,host=\\ a value=2.5,s=\"line1\nline2\",b=true 7");

  // A row whose mapped fields are all null or missing has nothing to write and is refused. "YES"
  // is not among the accepted booleans, although "TRUE", "true" and "0" are.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["01/02/2024","a","1"])", "无法解析时间戳: 01/02/2024"},
      {R"([1,"a","x1"])", "无效的数字值: x1"},
      {R"([1,"a","1","s","YES"])", "无效的布尔值: YES"},
      {R"([1,"a",null])", "至少需要一个字段值"},
      {R"([1,"a\nb","1"])", "名称和值中不能包含回车或换行符"},
  };
  for (const auto& [row, error] : cases)
    EXPECT_THAT(error_of([&line, r = row] { line(r); }), StartsWith(error)) << row;

  // The kind of a mapping is matched with its case, so "Field" is unknown and not a synonym for
  // "field".
  auto capital = mappings;
  capital[1].field_type = "Field";
  EXPECT_EQ(
      error_of([&] { import_row_to_line(rows_of(R"([1,"a","1"])"), capital, "m", clock, 0); }),
      "未知字段类型: Field");
}

// An integer field is written as one, every digit kept; what is not a whole number within 64
// bits fails its row, named.
TEST(ImportRows, IntegerFieldsKeepEveryDigit) {
  const auto mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time"},
          {"source_field":"count","target_field":"count","field_type":"field","data_type":"integer"}])");
  RowClock clock(kNow);
  // The values are picked to catch a detour through double: 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, and the first is the largest signed 64-bit integer. 3.0 is whole and
  // therefore accepted.
  const std::pair<const char*, const char*> good[] = {
      {"[1, 9223372036854775807]", "m count=9223372036854775807i 1"},
      {R"([1, "-9007199254740993"])", "m count=-9007199254740993i 1"},
      {R"([1, " 42 "])", "m count=42i 1"},
      {"[1, 3.0]", "m count=3i 1"},
  };
  for (const auto& [row, expected] : good)
    EXPECT_EQ(import_row_to_line(rows_of(row), mappings, "m", clock, 0), expected) << row;
  // A fraction or a word is "not an integer", while 9223372036854775808, one above the limit, is
  // "out of range". It is neither clipped nor written as a float.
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
    // Tests the first character, so an empty expected text selects the branch that demands
    // success.
    if (*error)
      EXPECT_THAT(got, StartsWith(error)) << text;
    else
      EXPECT_EQ(got, "(no error)") << text;
  }
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += fmt::format("m v={}\n", i);
  // The cut falls before the line feed that ends the last wanted line, so the result has none at
  // its end.
  EXPECT_EQ(first_lines(lines, 2), "m v=1\nm v=2");
  EXPECT_EQ(first_lines(lines, 0), "");
  // The text ends in a line feed, but the empty piece after it is not counted: 25 lines, not 26.
  EXPECT_EQ(split_lines(lines).size(), 25u);
}

// ---- records --------------------------------------------------------------------------------

TEST(WriteRecords, ReadingRules) {
  // Field names are accepted in camelCase as well as in snake_case, and a format may come as an
  // object with one member whose value is null.
  const auto r = read<DataWriteRequest>(
      R"({"connectionId":"c","database":"d","measurement":"m","format":{"Json":null},"data":"",)"
      R"("options":{"batchSize":500,"retentionPolicy":"x"}})");
  EXPECT_EQ(r.connection_id, "c");
  EXPECT_EQ(r.format, DataFormat::Json);
  EXPECT_EQ(r.options->batch_size, 500u);

  // The two spellings are one field, so giving both is a duplicate. Format names are matched with
  // their case, and a negative or fractional batch size is refused instead of being converted.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"connectionId":"c","connection_id":"c","database":"d","measurement":"m","format":"Csv","data":""})",
       "duplicate field `connection_id`"},
      {R"({"connection_id":"c","database":"d","format":"LineProtocol","data":""})",
       "missing field `measurement`"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":"csv","data":""})",
       "unknown variant `csv`"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":{"Json":1},"data":""})",
       "invalid"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":"Csv","data":"","options":{"batch_size":-1}})",
       "invalid value"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":"Csv","data":"","options":{"batch_size":2.5}})",
       "invalid type"},
  };
  for (const auto& [text, error] : bad)
    EXPECT_THAT(error_of([t = text] { read<DataWriteRequest>(t); }), HasSubstr(error)) << text;

  // A record may also come as a list in field order. The null stands for the missing timestamp and
  // cannot be left off: the first text of the next loop has three elements and is refused.
  const auto as_array = read<DataPoint>(R"(["m",{"h":"a"},{"v":1},null])");
  EXPECT_EQ(as_array.measurement, "m");
  EXPECT_FALSE(as_array.timestamp);
  // A date in a point needs its zone, unlike one in a CSV cell. Tag values must be strings, and a
  // number followed by a letter is neither an epoch number nor a date.
  for (const char* text :
       {R"(["m",{},{"v":1}])", R"({"measurement":"m","tags":{"h":1},"fields":{}})",
        R"({"measurement":"m","tags":{},"fields":{},"timestamp":"2024-01-01T00:00:00"})",
        R"({"measurement":"m","tags":{},"fields":{},"timestamp":true})",
        R"({"measurement":"m","tags":{},"fields":{},"timestamp":"1700000000s"})"})
    EXPECT_THROW(read<DataPoint>(text), json::JsonError) << text;
  // A time given as a number (or as a text that is wholly one) is an epoch number, kept with
  // its digits (a fraction as the double's shortest text) and echoed in the form it came.
  const std::pair<const char*, const char*> epochs[] = {
      {"1700000000", "1700000000"}, {R"("1700000000.5")", R"("1700000000.5")"},
      {"-1", "-1"},                 {R"("+17")", R"("+17")"},
      {"1.5e9", "1500000000.0"},    {"18446744073709551615", "18446744073709551615"},
  };
  // Doubled braces are fmt's way of writing a literal one; the single pair takes the time exactly
  // as given, with its quotes if it has any.
  const auto point_text = [](const char* time) {
    return fmt::format(R"({{"measurement":"m","tags":{{}},"fields":{{}},"timestamp":{}}})", time);
  };
  for (const auto& [time, echoed] : epochs) {
    const auto point = read<DataPoint>(point_text(time));
    ASSERT_TRUE(point.timestamp) << time;
    EXPECT_TRUE(point.timestamp->epoch) << time;
    // A time is held either as an epoch number or as an instant. The number stays unconverted
    // while reading, because the record alone does not fix the instant.
    EXPECT_FALSE(point.timestamp->instant) << time;
    // Comparing the whole record shows that a quoted number stays quoted and a bare one stays
    // bare.
    EXPECT_EQ(json::write(point), point_text(echoed)) << time;
  }
}

TEST(ExportRecords, FormatsOptionsAndTheList) {
  EXPECT_EQ(read<ExportFormat>(R"({"Sql":null})"), ExportFormat::Sql);
  // A format is either its exact name or an object with exactly one member holding null; an empty
  // object, two members or a payload are refused.
  for (const char* bad : {R"("csv")", R"({"Csv":1})", "{}", R"({"Csv":null,"Json":null})", "1"})
    EXPECT_THROW(read<ExportFormat>(bad), json::JsonError) << bad;
  EXPECT_THAT(error_of([] {
                read<DataExportRequest>(R"({"connection_id":"c","database":"d","format":"Csv"})");
              }),
              HasSubstr("missing field `query`"));
  EXPECT_THROW(read<ExportOptions>(R"({"chunk_size":-1})"), json::JsonError);
  const auto list = export_format_list().as_array();
  // The list is compared by position as well, so adding or reordering formats changes what is
  // expected here.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(
      json::write_value(list[0]),
      R"({"description":"逗号分隔值文件","extension":".csv","id":"csv","mimeType":"text/csv","name":"CSV"})");
  EXPECT_EQ(list[3].at("id"), "sql");
}

// ---- batching -------------------------------------------------------------------------------

// Records every batch; the batches named in `failing` (counted from 1) fail.
struct RecordingSink {
  std::vector<std::string> batches;
  std::set<std::size_t> failing;
  // The returned function holds `this`, so the struct must outlive it and must not be moved while
  // it is in use. A batch is recorded before the failure is thrown, so `batches` also holds the
  // failed ones and its size is the number of the current call.
  LineSink sink() {
    return [this](const std::string&, const std::string& lines) {
      batches.push_back(lines);
      if (failing.count(batches.size())) throw std::runtime_error("boom");
    };
  }
  // Counts the lines per batch, which lets a test compare batch sizes without spelling out
  // thousands of lines.
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(split_lines(b).size());
    return out;
  }
};

// Leaves `options` unset, so the default batch size applies unless a test sets its own.
DataWriteRequest text_request(DataFormat format, std::string data) {
  DataWriteRequest r;
  r.connection_id = "c";
  r.database = "d";
  r.measurement = "m";
  r.format = format;
  r.data = std::move(data);
  return r;
}

TEST(WriteText, BatchesAndFailedBatches) {
  std::string data;
  for (int i = 0; i < 2500; ++i) data += fmt::format("m v={}\n", i);
  data += "\n   \n";  // blank lines are neither sent nor counted

  RecordingSink ok;
  auto result = write_text(text_request(DataFormat::LineProtocol, data), ok.sink());
  // Without options a batch holds 1000 points, so 2500 split into 1000, 1000 and a rest of 500.
  EXPECT_THAT(ok.sizes(), ElementsAre(1000, 1000, 500));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.points_written, 2500u);
  EXPECT_EQ(result.message, "成功写入 2500 个数据点");

  RecordingSink second_fails;
  // A failed batch does not end a write: the third is still sent, giving 1000 + 500 = 1500 points.
  // The error names points 1001 to 2000 so the user knows which part to check.
  second_fails.failing = {2};
  result = write_text(text_request(DataFormat::LineProtocol, data), second_fails.sink());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.points_written, 1500u);
  EXPECT_THAT(result.errors, ElementsAre("批次写入失败: 第 2 批（第 1001 至 2000 个数据点）: boom；"
                                         "该批次的数据可能已部分写入"));
  EXPECT_EQ(result.message, "写入完成，但有 1 个错误");

  RecordingSink one_each;
  auto request = text_request(DataFormat::LineProtocol, "a v=1\nb v=2\n");
  request.options = WriteOptions{.batch_size = 1};
  write_text(request, one_each.sink());
  // The lines of a batch are joined without a line feed at the end.
  EXPECT_THAT(one_each.batches, ElementsAre("a v=1", "b v=2"));

  RecordingSink none;
  // Without data the sink is not called at all, and the answer is zero points rather than an
  // error.
  EXPECT_EQ(write_text(text_request(DataFormat::LineProtocol, ""), none.sink()).points_written, 0u);
  EXPECT_TRUE(none.batches.empty());
  // A batch size of zero is refused by an exception, not recorded in the result.
  request.options = WriteOptions{.batch_size = 0};
  EXPECT_THROW(write_text(request, none.sink()), TransferError);
  EXPECT_EQ(
      error_of([&] { write_text(text_request(DataFormat::Csv, "h,v\na,1\nb,2\nc"), none.sink()); }),
      "第 4 行列数不匹配");
  EXPECT_TRUE(none.batches.empty());
}

TEST(WritePoints, ConversionFailuresAndAFailedWrite) {
  // The second point has no fields and must fail alone. The precision is "s", yet the first
  // point's date is still expected in full nanoseconds.
  auto request = read<BatchWriteRequest>(
      R"({"connection_id":"c","database":"d","precision":"s","points":[
          {"measurement":"m","tags":{},"fields":{"v":1},"timestamp":"2024-01-01T00:00:00Z"},
          {"measurement":"m","tags":{"h":"a"},"fields":{}},
          {"measurement":"m","tags":{},"fields":{"v":2}}]})");
  RecordingSink sink;
  auto result = write_points(request, sink.sink());
  ASSERT_EQ(sink.batches.size(), 1u);
  // The third point gets its time from the real clock, so the comparison stops just before that
  // number.
  EXPECT_THAT(sink.batches[0], StartsWith(fmt::format("m v=1i {}\nm v=2i ", k2024)));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.points_written, 2u);
  // The point without fields has no time either, but it was not written and so does not count.
  EXPECT_EQ(result.rows_at_import_time, 1u);
  ASSERT_EQ(result.errors.size(), 1u);
  // `line` is the point's place in the request counting from 1, not its place in the batch that
  // was sent.
  EXPECT_EQ(result.errors[0].line, 2u);
  EXPECT_EQ(result.errors[0].error, "数据点 2 转换失败: 数据点必须包含至少一个字段");

  RecordingSink failing;
  failing.failing = {1};
  result = write_points(request, failing.sink());
  EXPECT_EQ(result.points_written, 0u);
  // When the batch fails, each point in it gets an entry of its own. The conversion error was
  // recorded first, so the order is point 2, then 1, then 3.
  ASSERT_EQ(result.errors.size(), 3u);
  EXPECT_EQ(result.errors[1].error, "批量写入失败: boom");
  EXPECT_EQ(result.errors[1].line, 1u);
  EXPECT_EQ(result.errors[2].line, 3u);
  // An error carries its point as it was sent in, so the caller can correct and resend it.
  EXPECT_EQ(json::write(result.errors[1].point),
            R"({"measurement":"m","tags":{},"fields":{"v":1},"timestamp":"2024-01-01T00:00:00Z"})");

  // After the first erase the old third point sits at index 1, so the second erase removes it and
  // the point without fields is what remains.
  request.points.erase(request.points.begin());
  request.points.erase(request.points.begin() + 1);
  RecordingSink untouched;
  result = write_points(request, untouched.sink());
  // When no point could be converted there is nothing to send, and the sink is left alone.
  EXPECT_TRUE(untouched.batches.empty());
  EXPECT_EQ(result.errors.size(), 1u);
}

// Points without a time take the clock read once, one nanosecond more per point in order; a
// point with its own time keeps it and leaves its place in the count.
TEST(WritePoints, PointsWithoutATimeEachTakeTheirOwn) {
  auto request = read<BatchWriteRequest>(
      R"({"connection_id":"c","database":"d","points":[
          {"measurement":"m","tags":{},"fields":{"v":1}},
          {"measurement":"m","tags":{},"fields":{"v":2}},
          {"measurement":"m","tags":{},"fields":{"v":3},"timestamp":"2024-01-01T00:00:00Z"},
          {"measurement":"m","tags":{},"fields":{"v":4}}]})");
  RecordingSink sink;
  // write_points reads the real clock, so the expected time is enclosed between two readings
  // instead of being fixed.
  const auto before = time::now().time_since_epoch().count();
  const auto result = write_points(request, sink.sink());
  const auto after = time::now().time_since_epoch().count();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.points_written, 4u);
  EXPECT_EQ(result.rows_at_import_time, 3u);
  ASSERT_EQ(sink.batches.size(), 1u);
  const auto lines = split_lines(sink.batches[0]);
  ASSERT_EQ(lines.size(), 4u);
  // The time is whatever follows the last blank of the line.
  const auto time_of = [](std::string_view line) {
    return std::stoll(std::string(line.substr(line.rfind(' ') + 1)));
  };
  const auto first = time_of(lines[0]);
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  EXPECT_EQ(time_of(lines[1]), first + 1);
  EXPECT_EQ(time_of(lines[2]), k2024);
  // The offset is 3 although this is just the third point to take a clock time: the offset follows
  // the position in the request.
  EXPECT_EQ(time_of(lines[3]), first + 3);
  EXPECT_THAT(json::write(result), HasSubstr(R"("rows_at_import_time":3)"));
}

// Row i is [i, 1.5], a time and a number that both convert, so a test starts from valid rows and
// spoils the cells it needs. An unset `skip` leaves the option out of the request.
ImportRequest import_request(std::size_t rows, std::optional<bool> skip = {}) {
  ImportRequest r;
  r.database = "d";
  r.measurement = "m";
  r.field_mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time"},
          {"source_field":"v","target_field":"v","field_type":"field","data_type":"number"}])");
  boost::json::array data;
  for (std::size_t i = 0; i < rows; ++i)
    data.push_back(boost::json::array{static_cast<std::int64_t>(i), 1.5});
  r.data = ImportRows(std::move(data));
  r.options.skip_errors = skip;
  return r;
}

// The request with cell `column` of the rows in `rows` set to `value`.
void set_cells(ImportRequest& r, std::initializer_list<std::size_t> rows, std::size_t column,
               const boost::json::value& value) {
  // Works on a copy of the rows and puts back a new ImportRows. Rows count from zero, and each
  // named row must already have the column.
  boost::json::array data = r.data.all();
  for (const std::size_t i : rows) data[i].as_array()[column] = value;
  r.data = ImportRows(std::move(data));
}

// The rows are read in place, refused with the texts of a list of lists; from text they are
// held by the request itself.
TEST(ImportRows, ReadInPlaceWithTheTextsOfAListOfLists) {
  // Ends right after the "data" key; each use appends the rows and the closing brace.
  const std::string head =
      R"({"connection_id":"c","database":"d","measurement":"m","field_mappings":[],)"
      R"("options":{},"data":)";
  for (const char* data : {R"({"a":1})", R"([[1],2])", R"([[1],{"x":1}])", "5"}) {
    // The texts of a plain vector of vectors serve as the reference, so both ways of reading must
    // name the same fault.
    const auto value = json::parse_value(head + data + "}");
    const std::string old = error_of(
        [&] { json::from_value<std::vector<std::vector<boost::json::value>>>(value.at("data")); });
    const std::string now = error_of([&] { json::from_value<ImportRequest>(value); });
    EXPECT_THAT(now, HasSubstr(old)) << data;
    EXPECT_THAT(now, HasSubstr("expected a sequence")) << data;
  }
  const auto value = json::parse_value(head + R"([[1,"a"],[2]]})");
  const auto in_place = json::from_value<ImportRequest>(value);
  ASSERT_EQ(in_place.data.size(), 2u);
  // Equal addresses show that nothing was copied: the request refers to the caller's tree, so
  // `value` must live as long as `in_place`.
  EXPECT_EQ(&in_place.data.all(), &value.at("data").as_array());
  const auto from_text = json::read<ImportRequest>(head + R"([[1,"a"],[2]]})");
  EXPECT_EQ(from_text.data.all(), value.at("data").as_array());
  EXPECT_EQ(json::write(from_text), json::write(in_place));
}

TEST(ImportRows, BatchesSkipsAndFailures) {
  RecordingSink sink;
  import_rows(import_request(2500), sink.sink());
  EXPECT_THAT(sink.sizes(), ElementsAre(1000, 1000, 500));

  RecordingSink second_fails;
  second_fails.failing = {2};
  // An import without skip_errors stops at the first failed batch, unlike write_text: the third
  // batch is not tried, and the message gives the 1000 rows already stored.
  EXPECT_EQ(error_of([&] { import_rows(import_request(2500), second_fails.sink()); }),
            "写入数据失败: 第 2 批（第 1001 至 2000 行）: boom；该批次的数据可能已部分写入；"
            "此前已导入 1000 行");
  EXPECT_EQ(second_fails.batches.size(), 2u);

  auto bad_row = import_request(3);
  // Cell 0 is the time, so the second row fails in conversion and not at the sink.
  set_cells(bad_row, {1}, 0, "01/02/2024");
  RecordingSink stops;
  EXPECT_EQ(error_of([&] { import_rows(bad_row, stops.sink()); }),
            "数据转换失败: 无法解析时间戳: 01/02/2024");
  // The good first row is not sent either, because the batch it belongs to was never completed.
  EXPECT_TRUE(stops.batches.empty());
  bad_row.options.skip_errors = true;
  RecordingSink skips;
  import_rows(bad_row, skips.sink());
  // With skip_errors the same request sends its two good rows in one batch.
  EXPECT_THAT(skips.sizes(), ElementsAre(2));

  // Every row failing with skip_errors is no success.
  auto all_bad = import_request(2, true);
  // "x" is no number, so both rows fail in conversion and the import must report failure instead
  // of zero imported rows.
  set_cells(all_bad, {0, 1}, 1, "x");
  RecordingSink nothing;
  EXPECT_THAT(error_of([&] { import_rows(all_bad, nothing.sink()); }), StartsWith("数据导入失败"));
  RecordingSink all_batches_fail;
  all_batches_fail.failing = {1, 2, 3};  // the batch and both lines on their own
  EXPECT_THAT(error_of([&] { import_rows(import_request(2, true), all_batches_fail.sink()); }),
              StartsWith("数据导入失败"));

  // The time mapping is required even when there are no rows; the refusal comes from the mappings
  // alone.
  auto no_time = import_request(0);
  no_time.field_mappings.erase(no_time.field_mappings.begin());
  EXPECT_EQ(error_of([&] { import_rows(no_time, nothing.sink()); }), "未找到时间字段映射");
  RecordingSink empty;
  import_rows(import_request(0), empty.sink());
  EXPECT_TRUE(empty.batches.empty());
}

// A sink like influxd: the lines holding "bad" are refused, the others of the batch stored, and
// the answer says how many it dropped.
// Stopped midway, an import or a write sends no batch after the stop and reports what the
// server has already taken as written: stopped between batches, or while a batch was on its
// way (the sink fails as a cancelled request does).
TEST(StoppedTransfers, WhatWasWrittenStaysReportedAsWritten) {
  // One table serves both transfers, since import_rows and write_text must report a stop in the
  // same way, differing in whether they speak of rows or points.
  struct Case {
    std::string name;
    bool in_flight;  // the stop comes while the third batch is being written
    std::string import_error, write_error;
  };
  for (const Case& c : std::vector<Case>{
           {"between batches", false, "导入已停止：已导入 2000 行，从第 2001 行起未写入",
            "写入已停止：已写入 2000 个数据点，从第 2001 个起未写入"},
           {"during a batch", true,
            "导入已停止：已导入 2000 行；第 2001 至 2500 行在写入时停止，可能已部分写入",
            "写入已停止：已写入 2000 个数据点；第 2001 至 2500 个在写入时停止，可能已部分写入"},
       }) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int i = 0; i < 2500; ++i) text += fmt::format("m v={} {}\n", i, i);
    for (const bool import : {true, false}) {
      // Source and scope are made anew for each pass, so the stop asked for in one pass does not
      // carry over into the next.
      utils::CancelSource source;
      const utils::CancelScope scope(source.get_token());
      std::size_t calls = 0;
      const LineSink sink = [&](const std::string&, const std::string&) {
        ++calls;
        // The stop arrives inside the second call, which then returns normally. That batch counts
        // as written, giving 2000, and the third is not begun.
        if (calls == 2 && !c.in_flight) source.request_stop();
        // Here the third call is cut off by an exception, so nobody can tell how much of rows 2001
        // to 2500 arrived. The message has to say "perhaps partly" instead of "not written".
        if (calls == 3 && c.in_flight) {
          source.request_stop();
          throw utils::Cancelled();
        }
      };
      const std::string error =
          import ? error_of([&] { import_rows(import_request(2500), sink); })
                 : error_of([&] { write_text(text_request(DataFormat::LineProtocol, text), sink); });
      EXPECT_EQ(error, import ? c.import_error : c.write_error);
      // The number of calls shows that nothing was sent after the stop.
      EXPECT_EQ(calls, c.in_flight ? 3u : 2u);
    }
  }
}

// The good lines are stored first and the throw comes afterwards, so a failed call has still
// written something. The caller can learn how much only from the `dropped=` number in the text.
// Like RecordingSink, the struct must outlive the function it returns.
struct PartialSink {
  std::vector<std::string> stored;
  std::size_t calls = 0;
  LineSink sink() {
    return [this](const std::string&, const std::string& lines) {
      ++calls;
      std::size_t dropped = 0;
      for (const auto line : split_lines(lines)) {
        if (line.find("bad") != std::string_view::npos)
          ++dropped;
        else
          stored.emplace_back(line);
      }
      if (dropped)
        throw std::runtime_error(fmt::format(
            R"(写入失败 (400 Bad Request): {{"error":"partial write: field type conflict dropped={}"}})",
            dropped));
    };
  }
};

TEST(PartialBatches, CountedAsTheServerSaysAndRetriedOnlyWithSkipErrors) {
  // A count is given just for a partial write that dropped something; dropped=0 and a message
  // without a count both yield no number.
  EXPECT_EQ(dropped_points("partial write: field type conflict: x dropped=2"), 2u);
  EXPECT_EQ(dropped_points("partial write: unable to parse 'x': bad dropped=0"), std::nullopt);
  EXPECT_EQ(dropped_points("写入失败 (404 Not Found): database not found"), std::nullopt);

  auto request = text_request(DataFormat::LineProtocol, "m v=1 1\nm v=\"bad\" 2\nm v=3 3\n");
  PartialSink text;
  const auto result = write_text(request, text.sink());
  // Three points were sent and one was dropped, so two count as written although the sink threw.
  EXPECT_EQ(result.points_written, 2u);
  EXPECT_FALSE(result.success);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_THAT(result.errors[0], StartsWith("批次写入失败: 第 1 批（第 1 至 3 个数据点）: "));
  EXPECT_THAT(result.errors[0], HasSubstr("服务器已写入该批次中的部分数据"));

  auto rows = import_request(5);
  // As text fields the "bad" cells convert and reach the sink. As numbers they would already fail
  // in conversion, and the partial write would not be exercised.
  rows.field_mappings[1].data_type = std::nullopt;  // text fields
  set_cells(rows, {1, 3}, 1, "bad");
  // Five rows in batches of four: rows 1 to 4 go first, two of them bad, and the fifth follows
  // alone.
  rows.options.batch_size = 4;
  PartialSink strict;
  EXPECT_THAT(error_of([&] { import_rows(rows, strict.sink()); }),
              StartsWith("写入数据失败: 第 1 批（第 1 至 4 行）: "));
  // Without skip_errors the partly stored batch is neither retried nor followed by another.
  EXPECT_EQ(strict.calls, 1u);
  rows.options.skip_errors = true;
  PartialSink skipping;
  const auto imported = import_rows(rows, skipping.sink());
  // The retry sends the good lines of the first batch a second time, so the sink stores them
  // twice, but each row counts once: two from that batch plus the last one make three.
  EXPECT_EQ(imported.imported, 3u);
  EXPECT_EQ(imported.failed, 2u);
  EXPECT_EQ(skipping.calls, 1u + 4u + 1u);  // the batch, its lines one by one, the last batch
}

// ---- requests read from their text ----------------------------------------------------------

// Rows read from the request's text give the batches, counts and refusals of the same rows
// parsed whole, the next batch read while the one before is on the wire.
TEST(ImportRows, FromTextTheSameBatchesAndAnswersAsFromATree) {
  // 2500 rows as text, enough for three batches at the default size, so reading ahead really takes
  // place.
  std::string many = "[";
  for (int i = 0; i < 2500; ++i) many += fmt::format("{}[{},1.5]", i ? "," : "", i);
  many += "]";
  // `failing` counts calls of the sink, not batches. In the third case call 2 is the second batch,
  // and call 5 falls among the single lines that are retried after it.
  struct Case {
    std::string rows;
    std::optional<bool> skip;
    std::set<std::size_t> failing;
  } cases[] = {
      {many, std::nullopt, {}},
      {many, std::nullopt, {2}},
      {many, true, {2, 5}},
      {R"([[0,1.5],["01/02/2024",1],[2,3]])", std::nullopt, {}},
      {R"([[0,1.5],["01/02/2024",1],[2,"x"]])", true, {}},
      {R"([[0,"x"],[1,"y"]])", true, {}},
      {"[]", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The request is built without rows for its mappings and options; both forms of the same rows
    // are then put in, so nothing but the source of the rows differs.
    auto tree = import_request(0, c.skip);
    tree.data = ImportRows(rows_of(c.rows));
    auto text = tree;
    text.data = ImportRows::of_text(c.rows);
    RecordingSink from_tree;
    RecordingSink from_text;
    from_tree.failing = from_text.failing = c.failing;
    // A result and a refusal land in the same string, so one comparison covers both outcomes.
    // Another kind of exception is not caught and fails the test.
    std::string tree_answer;
    std::string text_answer;
    try {
      tree_answer = json::write(import_rows(tree, from_tree.sink()));
    } catch (const TransferError& e) {
      tree_answer = e.what();
    }
    try {
      text_answer = json::write(import_rows(text, from_text.sink()));
    } catch (const TransferError& e) {
      text_answer = e.what();
    }
    EXPECT_EQ(text_answer, tree_answer) << c.rows.substr(0, 60);
    // The order and content of the calls must match too, including the single-line retries.
    EXPECT_EQ(from_text.batches, from_tree.batches) << c.rows.substr(0, 60);
  }

  // A row that is no JSON stops the import where it stands, after the batches before it.
  auto request = import_request(0);
  request.options.batch_size = 2;
  // `01` is not a JSON number, so the fourth row cannot be read. With batches of two, the first
  // batch is complete before the reader gets there.
  request.data = ImportRows::of_text(R"([[0,1],[1,2],[2,3],[3,01]])");
  RecordingSink sink;
  const std::string error = error_of([&] { import_rows(request, sink.sink()); });
  EXPECT_THAT(error, StartsWith("导入数据的第 4 行不是有效的 JSON: "));
  EXPECT_THAT(error, HasSubstr("；此前已导入 2 行"));
  EXPECT_THAT(sink.sizes(), ElementsAre(2));  // the third row, in the batch of the fourth, not
  // A failed batch before it is what is said.
  RecordingSink fails;
  // Row 4 is still unreadable, but the send of rows 1 and 2 failed earlier in the file, and that
  // must be the reported cause.
  fails.failing = {1};
  EXPECT_THAT(error_of([&] { import_rows(request, fails.sink()); }),
              StartsWith("写入数据失败: 第 1 批（第 1 至 2 行）: boom"));
}

// The sends run one at a time in order on a thread of their own; what one throws comes back to
// the writer at the next start or wait, and the sends after it still run.
TEST(SendAhead, OneAtATimeInOrderWithTheirFailures) {
  // The vector has no lock. That holds as long as the jobs run strictly one after another and it
  // is read after SendAhead is gone; an overlap would be a data race as well as a failed check.
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> elsewhere{true};
  const auto caller = std::this_thread::get_id();
  {
    // The block ends the object's life before the results are read, which also tests that the
    // destructor waits.
    SendAhead ahead;
    for (int i = 0; i < 20; ++i) {
      auto job = [&, i] {
        // fetch_add returns the value from before the call, so anything but 0 means another job
        // was still inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (std::this_thread::get_id() == caller) elsewhere = false;
        // The pause keeps each job inside long enough for an overlap to be noticed.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        order.push_back(i);
        // The counter is lowered before job 7 throws; otherwise each later job would look like an
        // overlap.
        inside.fetch_sub(1);
        if (i == 7) throw std::runtime_error("seven");
      };
      // The failure of job 7 comes out of the next start, the one for job 8. That call throws
      // without running its job, so 8 is started again below and appears once in the order.
      if (i == 8)
        EXPECT_EQ(error_of([&] { ahead.start(job); }), "seven");
      else
        ahead.start(job);
      if (i == 8) ahead.start(job);  // the start that rethrew did not start its job
    }
    ahead.wait();
    // No wait follows this start, so 99 is in the list only if the destructor lets the last job
    // finish.
    ahead.start([&] { order.push_back(99); });
  }  // the last send is waited for
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  expected.push_back(99);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(elsewhere);
}

// ---- export files ---------------------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps line ends as they are, so the text compares byte for byte. A file that
  // cannot be opened reads as an empty text; where that matters, check that it exists as well.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// googletest builds the fixture anew for each test, so every test starts with its own home
// directory and unchanged rows.
class TransferFiles : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) const { return home.home() / name; }
  // Gives bare names, sorted because a directory iterator promises no order. It is how tests
  // notice a temporary file left behind.
  std::vector<std::filesystem::path> listing() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home.home()))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  test_support::TempHome home;
  // The second name holds a comma so that the header line needs quoting too.
  std::vector<std::string> columns{"time", "v,1", "s"};
  // The rows cover the awkward shapes: a null, a line feed within quotes, a nested list, one cell
  // too many, too few cells, and a whole-valued double.
  std::vector<models::Row> rows{
      boost::json::array{"2024-01-01T00:00:00Z", 1.5, "a,b"},
      boost::json::array{"t2", nullptr, "say \"hi\"\nthere"},
      boost::json::array{"t3", true, boost::json::array{1, "x"}, "extra"},
      boost::json::array{"t4"},
      boost::json::array{"t5", 2.0, "O'Brien"},
  };
};

TEST_F(TransferFiles, CsvQuotesEveryCellThatNeedsIt) {
  const auto size = write_csv_file(columns, rows, file("out.csv").string(), {});
  // A row is fitted to the three columns: "extra" is cut off and t4 is padded with empty cells. A
  // nested list is written as JSON with its quotes doubled, 2.0 keeps its decimal, and an
  // apostrophe needs no quotes.
  const std::string expected =
      "time,\"v,1\",s\n"
      "2024-01-01T00:00:00Z,1.5,\"a,b\"\n"
      "t2,,\"say \"\"hi\"\"\nthere\"\n"
      "t3,true,\"[1,\"\"x\"\"]\"\n"
      "t4,,\n"
      "t5,2.0,O'Brien\n";
  EXPECT_EQ(slurp(file("out.csv")), expected);
  // The writer returns the size in bytes of the finished file.
  EXPECT_EQ(size, expected.size());

  ExportOptions options;
  // What needs quoting depends on the delimiter: with ";;" the cell a;;b is quoted, while a,b is
  // an ordinary text.
  options.delimiter = ";;";
  options.include_headers = false;
  write_csv_file(columns, {boost::json::array{"a;;b", "a,b", 1}}, file("semi.csv").string(),
                 options);
  EXPECT_EQ(slurp(file("semi.csv")), "\"a;;b\";;a,b;;1\n");
}

TEST_F(TransferFiles, JsonAndSqlForms) {
  write_json_file({boost::json::array{1, "a"}, boost::json::array{2, nullptr}},
                  file("o.json").string());
  // JSON export writes the rows as lists without column names, indented by two blanks and with no
  // line feed at the end.
  EXPECT_EQ(slurp(file("o.json")),
            "[\n  [\n    1,\n    \"a\"\n  ],\n  [\n    2,\n    null\n  ]\n]");
  write_json_file({}, file("empty.json").string());
  EXPECT_EQ(slurp(file("empty.json")), "[]");

  // Quotes are doubled by kind: the double quote in a column name, the apostrophe in a value,
  // including one inside the JSON text of an object. The short row is filled with NULL and the
  // surplus 9 is dropped.
  write_sql_file(
      {"a\"b", "c"},
      {boost::json::array{"O'Brien", true}, boost::json::array{boost::json::object{{"k", "it's"}}},
       boost::json::array{nullptr, 1.5, 9}},
      file("o.sql").string());
  EXPECT_EQ(slurp(file("o.sql")),
            "INSERT INTO measurement (\"a\"\"b\", \"c\") VALUES ('O''Brien', TRUE);\n"
            "INSERT INTO measurement (\"a\"\"b\", \"c\") VALUES ('{\"k\":\"it''s\"}', NULL);\n"
            "INSERT INTO measurement (\"a\"\"b\", \"c\") VALUES (NULL, 1.5);\n");
}

TEST_F(TransferFiles, AFailedExportLeavesTheEarlierFileAndNoTemporary) {
  const auto target = file("keep.xlsx");
  { std::ofstream(target) << "earlier"; }
  // More columns than a worksheet holds: the writer fails after the file was begun.
  std::vector<std::string> wide(16385, "c");
  // An xlsx worksheet has 16384 columns, so the 16385th header is the one that fails.
  EXPECT_THAT(error_of([&] { write_excel_file(wide, {}, target.string()); }),
              StartsWith("写入列标题失败: "));
  // The old content survives because the failed export never took the target's place.
  EXPECT_EQ(slurp(target), "earlier");
  EXPECT_THAT(listing(), ElementsAre("keep.xlsx"));

  // Missing directories are not created; each writer reports the failure with its own opening
  // words.
  EXPECT_THAT(error_of([&] {
                write_csv_file(columns, rows, (home.home() / "no/such/x.csv").string(), {});
              }),
              StartsWith("创建文件失败: "));
  EXPECT_THAT(error_of([&] { write_json_file(rows, (home.home() / "no/such/x.json").string()); }),
              StartsWith("写入文件失败: "));
  EXPECT_THAT(
      error_of([&] { write_excel_file(columns, rows, (home.home() / "no/x.xlsx").string()); }),
      StartsWith("保存Excel文件失败: "));
}

TEST_F(TransferFiles, ExportAnswersWithTheResultRecord) {
  models::QueryResult result;
  result.results.emplace_back();
  // Two series with five rows and one row make the six that the answer must count.
  result.results[0].series = std::vector<models::Series>{
      {"m", columns, rows, std::nullopt}, {"n", {"x"}, {boost::json::array{1}}, std::nullopt}};
  DataExportRequest request{
      "c", "d", "SELECT * FROM m", ExportFormat::Sql, file("r.sql").string(), std::nullopt};
  // Records the query and database handed to the runner, to check that both reach it unchanged.
  std::string sent;
  auto run = [&](const std::string& q, const std::string& db) {
    sent = q + "@" + db;
    return result;
  };
  auto out = export_query_rows(run, request);
  EXPECT_EQ(sent, "SELECT * FROM m@d");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.row_count, 6u);
  EXPECT_EQ(out.file_size, std::filesystem::file_size(file("r.sql")));
  EXPECT_EQ(out.message, "成功导出 6 行数据到 " + file("r.sql").string());

  // The directory does not exist, so the query succeeds and the writing fails. This comes back as
  // a result record: the rows are counted, but there is no path and the size is 0.
  request.file_path = (home.home() / "missing" / "r.sql").string();
  out = export_query_rows(run, request);
  EXPECT_FALSE(out.success);
  EXPECT_FALSE(out.file_path);
  EXPECT_EQ(out.file_size, 0u);
  EXPECT_EQ(out.row_count, 6u);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.message, "导出失败: " + out.errors[0]);

  auto failing = [](const std::string&, const std::string&) -> models::QueryResult {
    throw std::runtime_error("bad query");
  };
  // A failing query is thrown to the caller, unlike a failing file, which is reported in the
  // record.
  EXPECT_EQ(error_of([&] { export_query_rows(failing, request); }), "查询执行失败: bad query");
}

// Every writer of an export meets the guard of the file commands: no path holding U+0000, no
// special file, never the core's secret files through a link or a hard link. The target is left
// as it was, no temporary file stays, and a refused export runs no query.
TEST_F(TransferFiles, TargetsTheFileCommandsRefuseAreRefusedByEveryWriter) {
  namespace fs = std::filesystem;
  const fs::path config = *paths::config_dir();
  const auto targets = test_support::make_refused_targets(home.home());
  // Taken after the targets were made, so the comparison at the end shows just what the writers
  // left behind.
  const auto before = listing();

  // Pairs each format with the words its refusals begin with and a call that takes nothing but the
  // path, so the loops below treat the writers alike.
  const struct {
    ExportFormat format;
    const char* phrase;
    std::function<void(const std::string&)> write;
  } writers[] = {
      {ExportFormat::Csv,
       "创建文件失败: ", [&](const std::string& p) { write_csv_file(columns, rows, p, {}); }},
      {ExportFormat::Json,
       "写入文件失败: ", [&](const std::string& p) { write_json_file(rows, p); }},
      {ExportFormat::Sql,
       "创建文件失败: ", [&](const std::string& p) { write_sql_file(columns, rows, p); }},
      {ExportFormat::Excel,
       "保存Excel文件失败: ", [&](const std::string& p) { write_excel_file(columns, rows, p); }},
  };
  // Both ways of running a query raise this counter, which must still be 0 at the end.
  int queries = 0;
  const auto run = [&](const std::string&, const std::string&) {
    ++queries;
    return models::QueryResult{};
  };
  const RowStreamer stream = [&](const std::string&, const std::string&, const std::string&,
                                 QueryRowVisitor&) -> std::optional<std::uint64_t> {
    ++queries;
    return 0;
  };
  for (const auto& t : targets) {
    for (const auto& w : writers) {
      const std::string where = fmt::format("{} / {}", t.name, w.phrase);
      const std::string error = error_of([&] { w.write(t.path); });
      EXPECT_THAT(error, StartsWith(w.phrase)) << where;
      EXPECT_THAT(error, HasSubstr(t.reason)) << where;
      // The streaming writer has to refuse when it is opened, before a row is offered to it.
      EXPECT_THAT(error_of([&] { open_row_writer(w.format, t.path, {}); }), StartsWith(w.phrase))
          << where;

      const DataExportRequest request{"c", "d", "SELECT * FROM m", w.format, t.path, std::nullopt};
      // The null pointer selects the overload without a streamer. The cast gives both list
      // elements the same pointer type, which the braced list needs.
      for (const auto* streamer : {static_cast<const RowStreamer*>(nullptr), &stream}) {
        const auto out =
            streamer ? export_query_rows(run, request, *streamer) : export_query_rows(run, request);
        EXPECT_FALSE(out.success) << where;
        EXPECT_FALSE(out.file_path) << where;
        ASSERT_EQ(out.errors.size(), 1u) << where;
        EXPECT_THAT(out.errors[0], StartsWith(w.phrase)) << where;
        EXPECT_THAT(out.errors[0], HasSubstr(t.reason)) << where;
      }
    }
  }
  EXPECT_EQ(queries, 0);
  EXPECT_EQ(slurp(config / "connections.json"), "[]");
  EXPECT_EQ(slurp(config / "encryption.key"), "secret");
  struct stat st {};
  // lstat looks at the entry itself without following or opening it; opening a pipe for reading
  // could block the test.
  ASSERT_EQ(::lstat(file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(file("link.csv")));
  EXPECT_EQ(listing(), before);
  // Exactly the two files checked above may be in the directory; a third would be a temporary
  // written next to a link's destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 2);

  // A regular file and a link to one are written as before.
  test_support::write_file(file("old.csv"), "old");
  fs::create_symlink(file("old.csv"), file("old-link.csv"));
  // The old content "old" is 3 bytes long, so a larger size means the export really was written.
  EXPECT_GT(write_csv_file(columns, rows, file("old.csv").string(), {}), 3u);
  EXPECT_GT(write_csv_file(columns, rows, file("old-link.csv").string(), {}), 3u);
}

// A whole answer gives the rows the query path shows: one series as it is, several in the grid
// led by name and tags (as built with the result, or flattened when only the series are there),
// a table without series (Flux) as it is. A failed statement fails the export without a file.
TEST_F(TransferFiles, WholeAnswersGiveTheRowsTheQueryShows) {
  using models::Row;
  // Returns new values at each call, because the cases below change or move their copies. Two
  // statements: cpu with two series tagged by host, and mem with one series and no tags.
  const auto series = [] {
    return std::vector<models::QueryResultItem>{
        {std::vector<models::Series>{{"cpu",
                                      {"time", "v"},
                                      {Row{"t1", 1}},
                                      std::map<std::string, std::string>{{"host", "a"}}},
                                     {"cpu",
                                      {"time", "v"},
                                      {Row{"t2", 2}},
                                      std::map<std::string, std::string>{{"host", "b,c"}}}},
         std::nullopt},
        {std::vector<models::Series>{{"mem", {"time", "free"}, {Row{"t1", 7}}, std::nullopt}},
         std::nullopt}};
  };
  // The grid holds the union of the columns; a cell whose series lacks the column stays empty, as
  // `free` does for cpu and `host` for mem.
  const std::string grid = "name,host,time,v,free\ncpu,a,t1,1,\ncpu,\"b,c\",t2,2,\nmem,,t1,,7\n";
  models::QueryResult bare;
  bare.results = series();
  models::QueryResult flux;  // a Flux answer: a table without series
  flux.columns = std::vector<std::string>{"a", "b"};
  flux.data = std::vector<Row>{Row{1, "x"}};
  models::QueryResult one;
  one.results = series();
  // Cut down to one statement with one series. Its rows are then written without the name and the
  // host tag.
  one.results.resize(1);
  one.results[0].series->resize(1);
  const std::pair<models::QueryResult, std::string> cases[] = {
      {models::build_statements_result(series(), 1), grid},
      {bare, grid},
      {flux, "a,b\n1,x\n"},
      {one, "time,v\nt1,1\n"},
      {models::build_statements_result({}, 1), ""},
  };
  DataExportRequest request{"c", "d", "q", ExportFormat::Csv, file("w.csv").string(), std::nullopt};
  for (const auto& [answer, csv] : cases) {
    const auto out =
        export_query_rows([&answer = answer](const auto&, const auto&) { return answer; }, request);
    EXPECT_TRUE(out.success) << csv;
    EXPECT_EQ(slurp(file("w.csv")), csv);
    // Counts line feeds and takes off the header: the grid has four lines, hence three rows. An
    // empty answer has no header line, so nothing is taken off.
    EXPECT_EQ(out.row_count, static_cast<std::uint64_t>(std::count(csv.begin(), csv.end(), '\n') -
                                                        (csv.empty() ? 0 : 1)));
  }

  // Two statements succeed and a third carries an error. The result is built again so that the
  // error is part of the whole answer, and even the good rows must not be exported.
  auto failed = models::build_statements_result(series(), 1);
  failed.results.push_back({std::nullopt, "GROUP BY requires at least one aggregate function"});
  failed = models::build_statements_result(failed.results, 1);
  request.file_path = file("failed.csv").string();
  EXPECT_EQ(error_of([&] {
              export_query_rows([&](const auto&, const auto&) { return failed; }, request);
            }),
            "查询执行失败: GROUP BY requires at least one aggregate function");
  EXPECT_FALSE(std::filesystem::exists(file("failed.csv")));
}

// ---- statements and the estimate ------------------------------------------------------------

TEST(ExportStatements, OnlyReadingStatementsPass) {
  const models::ControllerSettings rules{};
  // In quotes, "into" is the name of a measurement and not the keyword, so the check cannot be a
  // plain search for the word.
  for (const char* ok :
       {"SELECT * FROM cpu", "  select mean(v) from cpu group by time(1m)", "SHOW MEASUREMENTS",
        "SELECT * FROM \"into\"", "from(bucket:\"b\") |> range(start:-1h)"})
    EXPECT_NO_THROW(check_read_only(ok, rules)) << ok;
  // These start harmlessly or hide the writing part further on: an INTO clause, a second statement
  // after the semicolon, or a Flux pipeline ending in to(). The empty text is refused as well.
  for (const char* refused : {"DROP DATABASE x", "SELECT * INTO other FROM cpu", "DELETE FROM cpu",
                              "SELECT * FROM cpu; DROP MEASUREMENT cpu", "INSERT cpu v=1",
                              "from(bucket:\"b\") |> range(start:-1h) |> to(bucket:\"c\")", ""})
    EXPECT_THAT(error_of([&rules, refused] { check_read_only(refused, rules); }),
                StartsWith("查询验证失败: "))
        << refused;
}

TEST(Estimate, CountStatementAndAnswer) {
  const models::ControllerSettings rules{};
  // A query is counted as a subquery, with its outer blanks removed; a bare name is taken as a
  // measurement and quoted.
  EXPECT_EQ(count_statement("  select mean(v) from cpu", rules),
            "SELECT COUNT(*) FROM (select mean(v) from cpu)");
  EXPECT_EQ(count_statement("cpu", rules), "SELECT COUNT(*) FROM \"cpu\"");
  // The quotes inside are escaped with a backslash, so the whole text remains one identifier and
  // the DROP in it is part of a name, not a statement.
  EXPECT_EQ(count_statement("a\" ; DROP DATABASE x; \"", rules),
            R"(SELECT COUNT(*) FROM "a\" ; DROP DATABASE x; \"")");
  // The last text closes the parenthesis of the subquery early, which would put its DROP outside;
  // it must be refused before it is wrapped.
  for (const char* refused : {"SELECT * FROM a; SELECT * FROM b", "SELECT * INTO x FROM y",
                              "SELECT * FROM a); DROP DATABASE x; (SELECT 1"})
    EXPECT_THAT(error_of([&rules, refused] { count_statement(refused, rules); }),
                StartsWith("查询验证失败: "))
        << refused;

  // Builds an answer with one series and one row, the shape in which a count comes back.
  auto count_of = [](std::vector<std::string> columns, boost::json::array row) {
    models::QueryResult r;
    r.results.emplace_back();
    r.results[0].series =
        std::vector<models::Series>{{"m", std::move(columns), {std::move(row)}, std::nullopt}};
    return r;
  };
  // CSV is estimated at 100 bytes a row: 1200 rows give 120000 bytes, and 120000 / 1024 is 117.19
  // KB.
  EXPECT_EQ(
      json::write_value(
          estimate_answer(count_of({"time", "count"}, {"t", 1200}), ExportFormat::Csv)),
      R"({"estimatedDuration":1,"estimatedSize":120000,"estimatedSizeFormatted":"117.19 KB","rowCount":1200})");
  // SQL is estimated at 250 bytes a row: 30000 rows give 7500000 bytes, and divided by 1048576
  // that is 7.15 MB.
  EXPECT_EQ(
      json::write_value(
          estimate_answer(count_of({"time", "count_value"}, {"t", 30000}), ExportFormat::Sql)),
      R"({"estimatedDuration":10,"estimatedSize":7500000,"estimatedSizeFormatted":"7.15 MB","rowCount":30000})");
  // The count column of any server, the largest of InfluxQL's per-field counts; an answer
  // without an exact count is refused rather than guessed.
  const std::tuple<std::vector<std::string>, boost::json::array, std::uint64_t> counts[] = {
      {{"count(*)"}, {9}, 9},
      {{"COUNT(*)"}, {"9007199254740993"}, 9007199254740993u},
      {{"time", "count_a", "count_b"}, {"t", 3, 5}, 5},
      {{"count"}, {18446744073709551615u}, 18446744073709551615u},
  };
  for (const auto& [columns, row, count] : counts)
    EXPECT_EQ(estimate_answer(count_of(columns, row), ExportFormat::Csv)
                  .at("rowCount")
                  .to_number<std::uint64_t>(),
              count);
  // In order: no count column, a fraction, a negative number, a row too short to hold its count,
  // and 2^53 as a double. From that size on a double may stand for a neighbouring integer, so it
  // is no longer exact.
  const std::pair<std::vector<std::string>, boost::json::array> refused[] = {
      {{"a", "b"}, {7, 8}},         {{"count"}, {12.7}},
      {{"count"}, {-5}},            {{"x", "count"}, {1}},
      {{"count"}, {9007199254740992.0}},
  };
  for (const auto& [columns, row] : refused)
    EXPECT_EQ(error_of([&, c = columns, r = row] { estimate_answer(count_of(c, r), ExportFormat::Csv); }),
              "无法预估导出大小：统计查询的结果中没有行数")
        << json::write_value(row);
  // An answer with no results at all means zero rows and is not refused; the duration still shows
  // at least 1.
  EXPECT_EQ(
      json::write_value(estimate_answer(models::QueryResult{}, ExportFormat::Json)),
      R"({"estimatedDuration":1,"estimatedSize":0,"estimatedSizeFormatted":"0.00 B","rowCount":0})");

  // The unit is chosen before rounding, so 1048575 bytes stay in KB and show as 1024.00. TB is the
  // largest unit, so 2^50 bytes are 1024.00 TB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {512, "512.00 B"},       {1023, "1023.00 B"},  {1024, "1.00 KB"},          {1536, "1.50 KB"},
      {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {1ull << 50, "1024.00 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace quorvanta::services::data_transfer
