// The line-protocol writer: every name and value escaped so that no text moves the line's
// sections, the refusals, and the number texts.

#include "utils/line_protocol.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvanta::utils {
namespace {

TEST(LineProtocol, EveryPartIsEscapedForItsPlace) {
  LineBuilder line("we ird,m=x");
  line.tag("ho st,=", "a b,c=d");
  line.tag("empty", "");  // left out: line protocol has no empty tag values
  line.field_string("f k=", R"(say "hi" \o/)");
  line.field_integer("n", -7);
  line.field_float("x", 2.0);
  line.field_bool("ok", false);
  line.timestamp(1700000000000000000);
  EXPECT_EQ(std::move(line).finish(),
            R"(we\ ird\,m=x,ho\ st\,\==a\ b\,c\=d f\ k\=="say \"hi\" \\o/",n=-7i,x=2,ok=false )"
            "1700000000000000000");
}

TEST(LineProtocol, TextsThatWouldBreakTheLineAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> build;
  };
  const Case cases[] = {
      {"LF in a measurement", [] { LineBuilder("a\nb"); }},
      {"CR in a tag value", [] { LineBuilder("m").tag("k", "a\rb"); }},
      {"LF in a string field", [] { LineBuilder("m").field_string("k", "a\nb"); }},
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

TEST(LineProtocol, BackslashesElsewhereStayAsTheyAre) {
  LineBuilder line(R"(a\b)");
  line.tag(R"(k\x)", R"(C:\dir)");
  line.field_float_text("v", "-1e3");
  EXPECT_EQ(std::move(line).finish(), R"(a\b,k\x=C:\dir v=-1e3)");
}

TEST(LineProtocol, FloatTextIsShortestWithoutExponent) {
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
  for (const char* yes : {"42", "-1e3", "+1.5", "1.", ".5", "1E+2", "inf", "Infinity", "NaN"})
    EXPECT_TRUE(is_float_text(yes)) << yes;
  for (const char* no : {"", "42i", "1e", "e3", ".", "1.2.3", " 1", "0x10", "++1", "infx"})
    EXPECT_FALSE(is_float_text(no)) << no;
}

}  // namespace
}  // namespace quorvanta::utils
