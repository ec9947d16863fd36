// Hand-worked byte fixtures of the reply layout an IoTDB server writes, decoded into rows.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "database/iotdb/result_decoder.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

namespace quorvanta::database::iotdb {
namespace {

// Writes the highest byte first. The shifts work on the unsigned value, so a negative number keeps
// its bit pattern: -4 becomes FF FF FF FC.
std::string i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}
// High half first, then the low half, which gives eight bytes in the same order as i32.
std::string i64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  return i32(static_cast<std::int32_t>(u >> 32)) + i32(static_cast<std::int32_t>(u));
}
std::string f32(float v) {
  // Copies the bits instead of converting the number, so NaN, -0.0 and the smallest denormal reach
  // the decoder exactly as a server would send them.
  return i32(std::bit_cast<std::int32_t>(v));
}
std::string f64(double v) {
  return i64(std::bit_cast<std::int64_t>(v));
}
std::string txt(std::string_view s) {
  // A four-byte length, then the bytes: "a" takes five bytes. An empty text still takes four,
  // which sets it apart from a null, which takes none.
  return i32(static_cast<std::int32_t>(s.size())) + std::string(s);
}
// Takes int so that values above 127, such as 0xA0, can be written in braces without a narrowing
// error.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}
std::string times(std::initializer_list<std::int64_t> ts) {
  std::string out;
  for (auto t : ts) out += i64(t);
  return out;
}

// One reply and the result expected from it. The tables fill it by position, so a new or moved
// field means changing every entry.
struct Case {
  const char* name;
  std::vector<std::string> columns;
  // One type for each value column. When the first column is itself named time it has no type, so
  // {"time", "v"} comes with a single INT32.
  std::vector<std::string> types;
  // Maps a column name to its place in values and bitmaps. With a at 1 and b at 0, column a reads
  // the second buffer. Without a map the buffers follow the column order.
  std::optional<std::map<std::string, std::int32_t>> index;
  // When true, no time column is shown, though the times still say how many rows there are.
  bool ignore_timestamp;
  // Eight bytes for each row, present in listings as well.
  std::string time;
  // One buffer for each column, holding values for present rows only. With the second of three
  // rows null, INT32 values 1 and 3 take eight bytes, and the null row moves the cursor by
  // nothing.
  std::vector<std::string> values;
  // One bit for each row, highest bit first, set when the row has a value. 0xA0 is 1010 0000, so
  // rows one and three are present. Nine rows need a second byte: 0xFE 0x80 leaves only the eighth
  // row null. A column without a bitmap has a value in every row.
  std::vector<std::string> bitmaps;
  std::vector<std::string> want_columns;
  const char* want_rows;  // the rows as JSON text
};

// The rows as JSON text, a NaN or an infinity written as its name (JSON has none).
std::string rows_text(const std::vector<models::Row>& rows) {
  boost::json::array all;
  // Copies the row, so putting names in place of NaN and the infinities leaves the caller's rows
  // unchanged.
  for (auto r : rows) {
    for (auto& cell : r)
      if (cell.is_double() && !std::isfinite(cell.get_double()))
        cell = std::isnan(cell.get_double()) ? "<NaN>"
               : cell.get_double() > 0       ? "<+inf>"
                                             : "<-inf>";
    all.push_back(std::move(r));
  }
  return json::write_value(all);
}

StatementReply reply_of(const Case& c) {
  StatementReply r;
  r.columns = c.columns;
  r.data_types = c.types;
  r.column_name_index = c.index;
  r.ignore_timestamp = c.ignore_timestamp;
  // Fills the column-wise form of the reply, the one that decode_data_set reads. Replies made of
  // row blobs are built by hand in their own tests.
  r.rows.data_set = DataSetBatch{c.time, c.values, c.bitmaps};
  return r;
}

TEST(IoTDBResultDecoder, DecodesTheColumnLayoutOfRealReplies) {
  // Where a buffer ends too early, only the rows it cannot serve turn null. In the x and y case
  // the bitmap 0xC0 promises two INT64 values but the buffer holds eight bytes, so x is 11 and
  // then null, while y still reads both of its own. In the text case the bytes FF and C3 are
  // invalid where they stand, and each becomes its own replacement character.
  const std::vector<Case> cases = {
      {"a null row shifts no later value: values are packed for present rows only",
       {"root.sg.d1.s1"},
       {"INT32"},
       std::nullopt,
       false,
       times({1000, 2000, 3000}),
       {i32(1) + i32(3)},
       {bytes({0xA0})},
       {"Time", "root.sg.d1.s1"},
       "[[1000,1],[2000,null],[3000,3]]"},
      {"each column has its own cursor",
       {"root.sg.d1.s1", "root.sg.d1.s3"},
       {"INT32", "TEXT"},
       std::nullopt,
       false,
       times({1, 2, 3}),
       {i32(7), txt("a") + txt("ccc")},
       {bytes({0x40}), bytes({0xA0})},
       {"Time", "root.sg.d1.s1", "root.sg.d1.s3"},
       "[[1,null,\"a\"],[2,7,null],[3,null,\"ccc\"]]"},
      {"text cells keep valid UTF-8 as it is and replace each byte that is not",
       {"t"},
       {"TEXT"},
       std::nullopt,
       false,
       times({1, 2, 3}),
       {txt("温度 \"ok\"") + txt(std::string("a\xFF\xC3") + "b") + txt("")},
       {bytes({0xE0})},
       {"Time", "t"},
       "[[1,\"温度 \\\"ok\\\"\"],[2,\"a\uFFFD\uFFFDb\"],[3,\"\"]]"},
      {"bitmaps are read most significant bit first across bytes",
       {"b"},
       {"BOOLEAN"},
       std::nullopt,
       false,
       times({0, 1, 2, 3, 4, 5, 6, 7, 8}),
       {bytes({1, 0, 1, 0, 1, 0, 1, 1})},
       {bytes({0xFE, 0x80})},
       {"Time", "b"},
       "[[0,true],[1,false],[2,true],[3,false],[4,true],[5,false],[6,true],[7,null],[8,true]]"},
      {"a series named twice shares one buffer through the name index",
       {"root.sg.d1.s1", "root.sg.d1.s1"},
       {"INT64", "INT64"},
       std::map<std::string, std::int32_t>{{"root.sg.d1.s1", 0}},
       false,
       times({5, 6}),
       {i64(-1) + i64(std::numeric_limits<std::int64_t>::max())},
       {bytes({0xC0})},
       {"Time", "root.sg.d1.s1", "root.sg.d1.s1"},
       "[[5,-1,-1],[6,9223372036854775807,9223372036854775807]]"},
      {"buffers are found by name, not by position",
       {"a", "b"},
       {"INT32", "TEXT"},
       std::map<std::string, std::int32_t>{{"a", 1}, {"b", 0}},
       false,
       times({9}),
       {txt("bee"), i32(42)},
       {bytes({0x80}), bytes({0x80})},
       {"Time", "a", "b"},
       "[[9,42,\"bee\"]]"},
      {"listings carry a time per row that is not shown",
       {"Database", "TTL"},
       {"TEXT", "INT64"},
       std::nullopt,
       true,
       times({0, 0}),
       {txt("root.ln") + txt("root.sg"), ""},
       {bytes({0xC0}), bytes({0x00})},
       {"Database", "TTL"},
       "[[\"root.ln\",null],[\"root.sg\",null]]"},
      {"floating point: a single in its shortest form, NaN and the infinities kept",
       {"f", "d"},
       {"FLOAT", "DOUBLE"},
       std::nullopt,
       false,
       times({1, 2, 3, 4}),
       {f32(0.1f) + f32(std::numeric_limits<float>::infinity()) + f32(-1.5e30f) +
            f32(std::numeric_limits<float>::denorm_min()),
        f64(2.5) + f64(std::numeric_limits<double>::quiet_NaN()) + f64(-0.0) +
            f64(-std::numeric_limits<double>::infinity())},
       {bytes({0xF0}), bytes({0xF0})},
       {"Time", "f", "d"},
       "[[1,0.1,2.5],[2,\"<+inf>\",\"<NaN>\"],[3,-1.5e30,-0.0],[4,1e-45,\"<-inf>\"]]"},
      {"dates, timestamps and blobs keep their own types",
       {"day", "at", "raw"},
       {"DATE", "TIMESTAMP", "BLOB"},
       std::nullopt,
       false,
       times({1}),
       {i32(20240115), i64(1705276800123), txt(bytes({0xCA, 0xFE}))},
       {bytes({0x80}), bytes({0x80}), bytes({0x80})},
       {"Time", "day", "at", "raw"},
       "[[1,\"2024-01-15\",\"2024-01-15T00:00:00.123Z\",\"0xcafe\"]]"},
      {"a buffer shorter than its bitmap gives null, not a neighbour's bytes",
       {"x", "y"},
       {"INT64", "INT32"},
       std::nullopt,
       false,
       times({1, 2}),
       {i64(11), i32(1) + i32(2)},
       {bytes({0xC0}), bytes({0xC0})},
       {"Time", "x", "y"},
       "[[1,11,1],[2,null,2]]"},
      {"a column without bitmap has every row",
       {"s"},
       {"STRING"},
       std::nullopt,
       false,
       times({1, 2}),
       {txt("p") + txt("q")},
       {},
       {"Time", "s"},
       "[[1,\"p\"],[2,\"q\"]]"},
      {"a first column named time takes the time",
       {"time", "v"},
       {"INT32"},
       std::nullopt,
       false,
       times({3}),
       {i32(8)},
       {bytes({0x80})},
       {"time", "v"},
       "[[3,8]]"},
      {"no columns give no rows", {}, {}, std::nullopt, true, times({1}), {i32(1)}, {}, {}, "[]"},
  };
  for (const Case& c : cases) {
    // Puts the case name into the failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    const StatementReply reply = reply_of(c);
    // The layout comes from the names and types alone, and the data is decoded against it
    // afterwards. Its columns are the shown header, with Time in front unless it is left out or
    // already there.
    const ResultLayout layout = plan_result_layout(reply);
    EXPECT_EQ(layout.columns, c.want_columns);
    // A new vector for each case, because decoding appends to what is already there.
    std::vector<models::Row> rows;
    decode_data_set(layout, *reply.rows.data_set, rows);
    EXPECT_EQ(rows_text(rows), c.want_rows);
  }
}

TEST(IoTDBResultDecoder, BatchesAppendWithFreshCursors) {
  Case c{"",
         {"s"},
         {"TEXT"},
         std::nullopt,
         false,
         times({1, 2}),
         {txt("a") + txt("b")},
         {bytes({0xC0})},
         {},
         ""};
  const StatementReply reply = reply_of(c);
  const ResultLayout layout = plan_result_layout(reply);
  std::vector<models::Row> rows;
  decode_data_set(layout, *reply.rows.data_set, rows);
  // 0x40 is 0100 0000, so the first row is null and the second reads "zz" from the start of its
  // buffer. A cursor kept from the first batch would stand at byte 10, past the end of these six
  // bytes.
  decode_data_set(layout, DataSetBatch{times({3, 4}), {txt("zz")}, {bytes({0x40})}}, rows);
  EXPECT_EQ(rows_text(rows), "[[1,\"a\"],[2,\"b\"],[3,null],[4,\"zz\"]]");
}

TEST(IoTDBResultDecoder, RowBlobsAndMalformedLengths) {
  StatementReply reply;
  reply.columns = std::vector<std::string>{"n", "t", "m"};
  reply.data_types = {"INT32", "TEXT", "INT32"};
  const ResultLayout layout = plan_result_layout(reply);
  // No time cell is planned, so the first value in a blob belongs to n.
  EXPECT_FALSE(layout.time_cell);
  std::vector<models::Row> rows;
  // Each blob is one row with its cells back to back and no bitmap. In the second, two bytes are
  // too few for a length, so t and everything after it are null. In the third, a negative length
  // means a null text and reading goes on behind it, so m still gets 9. In the fourth, the length
  // is far beyond the single byte left, which ends the row with nulls.
  decode_row_blobs(layout,
                   {i32(5) + txt("hi") + i32(6), i32(7) + bytes({0, 0}), i32(8) + i32(-4) + i32(9),
                    i32(9) + i32(1 << 30) + "x"},
                   rows);
  EXPECT_EQ(rows_text(rows), "[[5,\"hi\",6],[7,null,null],[8,null,9],[9,null,null]]");
}

TEST(IoTDBResultDecoder, TimestampsIgnoreAPartialTrailingTime) {
  // Two whole times take 16 bytes, and the four left over are dropped without an error.
  EXPECT_EQ(parse_iotdb_timestamps(times({-2, 7}) + "abcd"), (std::vector<std::int64_t>{-2, 7}));
}

TEST(IoTDBResultDecoder, DatesAreTheNumberYyyyMmDdCheckedAgainstTheCalendar) {
  // The number is year times 10000 plus month times 100 plus day. So 101 is the first of January
  // in year 0, and 100000101 falls in year 10000, written with a plus sign. 19737 splits into year
  // 1, month 97 and day 37 and is no date. 20230229 fails because 2023 is not a leap year.
  const std::vector<std::pair<std::int32_t, std::optional<std::string>>> cases = {
      {20240101, "2024-01-01"},
      {20240229, "2024-02-29"},
      {19700101, "1970-01-01"},
      {10000101, "1000-01-01"},
      {99991231, "9999-12-31"},
      {101, "0000-01-01"},
      {100000101, "+10000-01-01"},
      {0, std::nullopt},
      {20230229, std::nullopt},
      {20240431, std::nullopt},
      {20241301, std::nullopt},
      {20240001, std::nullopt},
      {20240100, std::nullopt},
      {20240132, std::nullopt},
      {19737, std::nullopt},
      {-20240101, std::nullopt},
      {std::numeric_limits<std::int32_t>::min(), std::nullopt},
      {std::numeric_limits<std::int32_t>::max(), std::nullopt},
  };
  for (const auto& [number, date] : cases) EXPECT_EQ(format_iotdb_date(number), date) << number;
}

struct CapturedLogs : log::Sink {
  std::vector<std::string> lines;
  void write(const log::Record& r) override {
    // Level and text are joined so that one comparison checks both.
    lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
  }
};

TEST(IoTDBResultDecoder, ANumberThatIsNoDateIsAnsweredAsItselfWithAWarning) {
  auto logs = std::make_shared<CapturedLogs>();
  // Has to come before the decoding, and the reset only after both decodes, or a warning would
  // miss the sink.
  log::install(*log::Filter::parse("warn"), logs);
  // All four rows are present (0xF0). The second has month 13 and the third is 0, so two of them
  // are no dates.
  Case c{"",
         {"root.sg.d1.day"},
         {"DATE"},
         std::nullopt,
         false,
         times({1, 2, 3, 4}),
         {i32(20240101) + i32(20241301) + i32(0) + i32(20241231)},
         {bytes({0xF0})},
         {},
         ""};
  const StatementReply reply = reply_of(c);
  std::vector<models::Row> rows;
  decode_data_set(plan_result_layout(reply), *reply.rows.data_set, rows);

  // The same rule through the row blob path, where -1 is the value that is no date.
  StatementReply blobs;
  blobs.columns = std::vector<std::string>{"d"};
  blobs.data_types = {"DATE"};
  std::vector<models::Row> blob_rows;
  decode_row_blobs(plan_result_layout(blobs), {i32(20240520), i32(-1)}, blob_rows);
  log::reset();

  // A value that is no date stays a JSON number without quotes, while real dates become strings.
  EXPECT_EQ(rows_text(rows), R"([[1,"2024-01-01"],[2,20241301],[3,0],[4,"2024-12-31"]])");
  EXPECT_EQ(rows_text(blob_rows), R"([["2024-05-20"],[-1]])");
  // One warning for each decoded column, not one for each bad value. The line gives the count and
  // the first such value as the example, here 2 and 20241301.
  ASSERT_EQ(logs->lines.size(), 2u);
  EXPECT_EQ(logs->lines[0],
            "WARN 列 root.sg.d1.day 有 2 个 DATE 值不是有效日期（如 20241301），按原数字返回");
  EXPECT_EQ(logs->lines[1], "WARN 列 d 有 1 个 DATE 值不是有效日期（如 -1），按原数字返回");
}

}  // namespace
}  // namespace quorvanta::database::iotdb
