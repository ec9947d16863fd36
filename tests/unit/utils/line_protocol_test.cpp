// The line-protocol writer: every name and value escaped so that no text moves the line's
// sections, the refusals, and the number texts.

#include "utils/line_protocol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

namespace quorvanta::utils {
namespace {

TEST(LineProtocol, EveryPartIsEscapedForItsPlace) {
  // In a measurement the space and the comma are escaped but the equals sign is not, as the
  // expected text shows; in tag keys, tag values and field keys all three are.
  LineBuilder line("we ird,m=x");
  line.tag("ho st,=", "a b,c=d");
  line.tag("empty", "");  // left out: line protocol has no empty tag values
  line.field_string("f k=", R"(say "hi" \o/)");
  line.field_integer("n", -7);
  // A whole float is written as a bare 2, so the i suffix in -7i is what marks an integer.
  line.field_float("x", 2.0);
  line.field_bool("ok", false);
  line.timestamp(1700000000000000000);
  // In `\,\==` the first equals sign belongs to the key and the second separates it from the
  // value. Inside the quoted string only quotes and backslashes are escaped, and its spaces stay
  // as they are.
  EXPECT_EQ(std::move(line).finish(),
            R"(we\ ird\,m=x,ho\ st\,\==a\ b\,c\=d f\ k\=="say \"hi\" \\o/",n=-7i,x=2,ok=false )"
            "1700000000000000000");
}

TEST(LineProtocol, TextsThatWouldBreakTheLineAreRefused) {
  struct Case {
    const char* what;
    // Held as a callable because the exception may come from the constructor, a later call or
    // finish(), and must be thrown inside EXPECT_THROW.
    std::function<void()> build;
  };
  // A backslash at the end of a tag value would escape the separator written after it, so the
  // value would run on into the next section.
  const Case cases[] = {
      {"LF in a measurement", [] { LineBuilder("a\nb"); }},
      {"CR in a tag value", [] { LineBuilder("m").tag("k", "a\rb"); }},
      {"LF in a field key", [] { LineBuilder("m").field_bool("a\nb", true); }},
      {"trailing backslash in a tag value", [] { LineBuilder("m").tag("k", "a\\"); }},
      {"backslash before a comma in a key", [] { LineBuilder("m").tag("a\\,b", "v"); }},
      {"backslash before a space in a measurement", [] { LineBuilder("a\\ b"); }},
      {"empty measurement", [] { LineBuilder(""); }},
      {"empty field key", [] { LineBuilder("m").field_bool("", true); }},
      {"NaN", [] { LineBuilder("m").field_float("v", std::numeric_limits<double>::quiet_NaN()); }},
      {"infinite text", [] { LineBuilder("m").field_float_text("v", "-inf"); }},
      {"text that is no number", [] { LineBuilder("m").field_float_text("v", "1,2"); }},
      {"a line without fields", [] { std::move(LineBuilder("m")).finish(); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.build(), LineProtocolError) << c.what;
}

// A string field keeps its line feeds, as the server stores them; the point still ends at the
// line feed after it, and every reader of a text cuts it there.
TEST(LineProtocol, StringFieldsKeepLineFeedsAndPointsEndWhereTheServerEndsThem) {
  LineBuilder line("m");
  line.field_string("note", "line1\nline2\r\n\"q\"");
  line.timestamp(5);
  const std::string first = std::move(line).finish();
  EXPECT_EQ(first, "m note=\"line1\nline2\r\n\\\"q\\\"\" 5");
  const std::string text =
      first + "\r\n\nm,t=a\\ \"b v=\"x\ny\",w=1i\n# a\"comment\nm  s=\"\\\\\"\n";
  const auto points = split_points(text);
  ASSERT_EQ(points.size(), 5u);
  // The carriage return before the ending line feed is dropped, while the one inside the string
  // stays.
  EXPECT_EQ(points[0].text, first);
  EXPECT_EQ(points[0].line, 1u);
  EXPECT_EQ(points[1].text, "");
  EXPECT_EQ(points[1].line, 4u);
  EXPECT_EQ(points[2].text, "m,t=a\\ \"b v=\"x\ny\",w=1i");
  EXPECT_EQ(points[2].line, 5u);
  EXPECT_EQ(points[3].text, "# a\"comment");
  EXPECT_EQ(points[4].text, "m  s=\"\\\\\"");
  EXPECT_EQ(points[4].line, 8u);
  for (const auto& p : points) {
    // Blank lines and comments are returned as points too, but they hold no data to check.
    if (!p.text.empty() && !p.text.starts_with('#')) {
      EXPECT_EQ(point_fault(p.text), std::nullopt) << p.text;
    }
  }
}

TEST(ClientLineProtocol, CountsNonBlankLines) {
  EXPECT_EQ(count_line_protocol_points("cpu v=1 1\n\ncpu v=2 2\ncpu v=3 3\n"), 3u);
  // A line of only spaces and a tab counts as blank, and the last line counts without a line feed.
  EXPECT_EQ(count_line_protocol_points("cpu v=1\r\n  \t\r\nmem v=2"), 2u);
  EXPECT_EQ(count_line_protocol_points(""), 0u);
  EXPECT_EQ(count_line_protocol_points("\n\n \n"), 0u);
}

// The check takes what the server takes and names what it refuses.
TEST(LineProtocol, PointFaultsAsTheServerSeesThem) {
  // Limits of what passes: digits may be missing on one side of the point, 1e-400 may underflow,
  // and a trailing space needs no timestamp after it.
  const char* taken[] = {
      "m v=1",
      "m,h=a v=1.5,i=-3i,s=\"x, y=z\",b=t,c=FALSE 1700000000000000000",
      "m\\,x,t\\ k=v\\=w v=-1e-3",
      "m v=.5",
      "m v=1 -5",
      "m   v=1   7",
      "m v=1e308",
      "m v=1.",
      "m v=-.5",
      "m v=1e-400",
      "m v=01",
      "m v=1 ",
  };
  for (const char* p : taken) EXPECT_EQ(point_fault(p), std::nullopt) << p;
  // 9223372036854775808i is one past the largest signed 64-bit integer, and 1e400 is beyond the
  // range of a double.
  const std::pair<const char*, const char*> refused[] = {
      {"m", "至少需要测量名和字段"},
      {",t=a v=1", "测量名为空"},
      {"m,t v=1", "标签 \"t\" 没有值"},
      {"m,t= v=1", "标签 \"t\" 的值为空"},
      {"m,=a v=1", "标签名为空"},
      {"m,time=a v=1", "\"time\" 不能作为标签名"},
      {"m,t=a,t=b v=1", "标签 \"t\" 出现了两次"},
      {"m v", "字段 \"v\" 没有值"},
      {"m v=", "字段 \"v\" 的值为空"},
      {"m =1", "字段名为空"},
      {"m time=1", "\"time\" 不能作为字段名"},
      {"m v=abc", "字段 \"v\" 的值 \"abc\" 不是数字"},
      {"m v=+1", "字段 \"v\" 的值 \"+1\" 不是数字"},
      {"m v=1e400", "字段 \"v\" 的值 \"1e400\" 不是数字"},
      {"m v=9223372036854775808i", "字段 \"v\" 的值 \"9223372036854775808i\" 不是数字"},
      {"m v=\"open", "字段 \"v\" 的字符串没有结束的双引号"},
      {"m v=\"a\"b", "字段 \"v\" 的值后有多余的内容"},
      {"m v=1 12x", "时间戳 \"12x\" 不是 64 位以内的整数纳秒"},
      {"m v=1 1 2", "时间戳 \"1 2\" 不是 64 位以内的整数纳秒"},
  };
  for (const auto& [point, fault] : refused) {
    const auto found = point_fault(point);
    ASSERT_TRUE(found) << point;
    // Finding the text at position 0 makes this a prefix test, so the message may go on after the
    // expected part.
    EXPECT_EQ(found->rfind(fault, 0), 0u) << point << ": " << *found;
  }
}

TEST(LineProtocol, BackslashesElsewhereStayAsTheyAre) {
  // Before an ordinary character a backslash stays single, unlike in a string field, where it is
  // doubled.
  LineBuilder line(R"(a\b)");
  line.tag(R"(k\x)", R"(C:\dir)");
  // The number's text is kept as given: -1e3 is not turned into -1000.
  line.field_float_text("v", "-1e3");
  EXPECT_EQ(std::move(line).finish(), R"(a\b,k\x=C:\dir v=-1e3)");
}

TEST(LineProtocol, FloatTextIsShortestWithoutExponent) {
  // Unlike the JSON writer's form, there is no ".0" on whole numbers and no exponent at either
  // end: 1e21 is written with all 22 digits.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << value;
}

TEST(LineProtocol, FloatTextTest) {
  // This tests the spelling alone, so inf and NaN pass here although field_float_text refuses
  // "-inf" as a field value.
  for (const char* yes : {"42", "-1e3", "+1.5", "1.", ".5", "1E+2", "inf", "Infinity", "NaN"})
    EXPECT_TRUE(is_float_text(yes)) << yes;
  // Refused are an exponent without digits, a point without digits, a leading space, hex, and
  // anything left over after the number.
  for (const char* no : {"", "42i", "1e", "e3", ".", "1.2.3", " 1", "0x10", "++1", "infx"})
    EXPECT_FALSE(is_float_text(no)) << no;
}

}  // namespace
}  // namespace quorvanta::utils
