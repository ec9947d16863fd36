/*
 * Fixed examples for the JSON writer, covering number layout, string escapes, key order and the
 * compact and pretty forms. Whole output strings are compared, so a single changed byte fails a
 * test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::json {
namespace {

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},          {25.0, "25.0"},
      {1.5, "1.5"},         {0.1, "0.1"},            {-2.25, "-2.25"},
      {1e15, "1000000000000000.0"},                  {1e16, "1e16"},
      {1.5e16, "1.5e16"},   {123456.789, "123456.789"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"},  {0.000001, "1e-6"},       {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // append_double adds to what is there, so each row needs a fresh string.
    std::string out;
    append_double(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // 17 is the length in bytes, as the last character takes three.
  append_escaped(out, std::string("a\"b\\c\n\r\t\b\f\x01\x1f/\x7f中", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/\x7f中\"");
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  auto v = parse_value(R"({"b":[1,{},[]],"a":{"y":null,"x":true},"c":"t"})");
  EXPECT_EQ(write_value(v), R"({"a":{"x":true,"y":null},"b":[1,{},[]],"c":"t"})");
  // Each level indents by two spaces, and an empty object or array takes no inner line.
  EXPECT_EQ(write_value_pretty(v),
            "{\n  \"a\": {\n    \"x\": true,\n    \"y\": null\n  },\n  \"b\": [\n    1,\n    {},\n"
            "    []\n  ],\n  \"c\": \"t\"\n}");
}

TEST(JsonWriter, KeysSortedByBytes) {
  auto v = parse_value(R"({"é":1,"Z":2,"a":3,"_":4})");
  // Sorting is by byte, not by alphabet: Z comes before a.
  EXPECT_EQ(write_value(v), R"({"Z":2,"_":4,"a":3,"é":1})");
}

}  // namespace
}  // namespace quorvanta::json
