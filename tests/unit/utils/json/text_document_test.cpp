/*
 * Pins what the JSON readers accept, the exact error texts with their place, the kinds numbers
 * get, the nesting limit and the handling of repeated keys. Several entry points are run on
 * similar texts because their rules differ: parse_value keeps the later of two equal keys, while
 * parse_arguments refuses them. parse_answer has its own reading of a plain 0, and read checks a
 * value against a C++ type.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/json/answer_parse.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::json {
namespace {

// Turns the outcome into a string a table can compare. A text that parses yields "<parsed>", which
// equals no expected message, so a missing error fails the case.
std::string parse_error(const std::string& text) {
  try {
    parse_value(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<parsed>";
}

TEST(JsonText, SyntaxErrorsWithPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,\n  tru]", "expected ident at line 2 column 6"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(JsonText, ValuesAndNumbers) {
  auto v = parse_value(
      R"({"s":"\u00e9\ud83d\ude00\/","big":18446744073709551615,"neg":-9223372036854775808,)"
      R"("huge":18446744073709551616,"f":1e-400,"dup":1,"dup":2})");
  EXPECT_EQ(v.at("s").as_string(), "é😀/");
  EXPECT_EQ(v.at("big").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(v.at("neg").as_int64(), INT64_MIN);
  // One more than the largest uint64 is no error: the number becomes a double. Likewise 1e-400
  // underflows to 0, whereas 1e400 in the table above is refused as out of range.
  EXPECT_TRUE(v.at("huge").is_double());
  EXPECT_EQ(v.at("f").as_double(), 0.0);
  EXPECT_EQ(v.at("dup").as_uint64(), 2u);  // a free value keeps the later of two equal keys
}

TEST(JsonText, NegativeZeroKeepsItsSignInBothParsers) {
  struct Case {
    const char* text;
    const char* written;  // the value written back, and so whether it kept its sign
    boost::json::kind kind;
  } cases[] = {
      {"-0", "-0.0", boost::json::kind::double_},   {"0", "0", boost::json::kind::uint64},
      {"-0.0", "-0.0", boost::json::kind::double_}, {"-0e5", "-0.0", boost::json::kind::double_},
      {"-1", "-1", boost::json::kind::int64},       {"-0.5", "-0.5", boost::json::kind::double_},
  };
  for (const auto& c : cases) {
    const std::string array = std::string("[") + c.text + "]";
    for (const boost::json::value& v : {parse_value(array), parse_answer(array)}) {
      EXPECT_EQ(write_value(v), std::string("[") + c.written + "]") << c.text;
      // The kind of a plain 0 depends on the parser, so for that row only the written text is
      // compared.
      if (c.kind != boost::json::kind::uint64) {
        EXPECT_EQ(v.at(0).kind(), c.kind) << c.text;
      }
    }
  }
  // Boost.JSON's own parser reads 0 as a signed integer; the answer parser keeps that.
  EXPECT_TRUE(parse_answer("0").is_int64());
  // Only the number gets the sign treatment; the string "-0" comes back untouched.
  EXPECT_EQ(write_value(parse_answer(R"({"v":[-0,1,"-0"]})")), R"({"v":[-0.0,1,"-0"]})");
}

TEST(JsonText, AnswerParserRefusesWhatIsNotOneValue) {
  for (const char* text : {"", "{", "{} x", "[1,]", "-", "\"\xff\""})
    EXPECT_THROW(parse_answer(text), JsonError) << text;
  EXPECT_EQ(write_value(parse_answer(" [1, 2] \n")), "[1,2]");
  // 128 nested arrays are the deepest accepted text, the same limit parse_value has.
  std::string ok(128, '['), too_deep(129, '[');
  ok += std::string(128, ']');
  too_deep += std::string(129, ']');
  EXPECT_NO_THROW(parse_answer(ok));
  EXPECT_THROW(parse_answer(too_deep), JsonError);
}

TEST(JsonText, DepthLimitIs128) {
  std::string ok(128, '['), too_deep(129, '[');
  ok += std::string(128, ']');
  too_deep += std::string(129, ']');
  EXPECT_NO_THROW(parse_value(ok));
  // Column 129 is the bracket that goes one level too deep, so the parser stops there and does not
  // read on to the end.
  EXPECT_EQ(parse_error(too_deep), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonText, RecordErrorComesBeforeTrailingText) {
  try {
    // The text has two faults: 70000 exceeds 65535, and x follows the value. The message shows
    // which is reported first, with column 5 being the number's last digit.
    read<std::uint16_t>("70000 x");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "invalid value: integer `70000`, expected u16 at line 1 column 5");
  }
  // With a number in range the trailing text alone is enough to refuse it, while surrounding white
  // space is accepted.
  EXPECT_THROW(read<std::uint16_t>("7 x"), JsonError);
  EXPECT_EQ(read<std::uint16_t>(" 7 \n"), 7);
}

}  // namespace
}  // namespace quorvanta::json

// A text of several MiB with escapes throughout reads the same into a free value and a tree,
// and a repeated key keeps the later value in the free value.
TEST(JsonText, LongEscapedTextsAndRepeatedKeysInBothParsers) {
  std::string expected;
  std::string json = "{\"k\":1,\"data\":\"";
  for (int i = 0; i < 100000; ++i) {
    expected += "cpu,host=a\\ b v=\"x\" 1\n\xC3\xBC";
    json += "cpu,host=a\\\\ b v=\\\"x\\\" 1\\n\\u00fc";
  }
  json += "\",\"k\":2}";
  const auto value = quorvanta::json::parse_value(json);
  EXPECT_EQ(value.at("data").as_string(), expected);
  EXPECT_EQ(value.at("k"), 2);
  EXPECT_EQ(value.as_object().size(), 2u);
  const auto doc = quorvanta::json::TextDocument::parse(json);
  // Item 1 is the second member in the text, data, which follows the first k.
  EXPECT_EQ(doc->root().items.at(1).string, expected);
  EXPECT_THROW(quorvanta::json::parse_value(json.substr(0, json.size() - 10)),
               quorvanta::json::JsonError);
}

// The arguments a caller sends may not give a key twice, at any depth: the refusal names the key
// and its place (the column of its opening quote), where the free value keeps the later one.
TEST(JsonText, ArgumentsRefuseARepeatedKey) {
  using quorvanta::json::RepeatedKey;
  struct Case {
    const char* text;
    const char* key;  // nullptr: accepted
    const char* what;
  } cases[] = {
      {R"({"data":"a","data":"b"})", "data", "duplicate key `data` at line 1 column 13"},
      {"{\"a\":{\"b\":1},\n\"c\":[{\"x\":1,\"x\":2}]}", "x",
       "duplicate key `x` at line 2 column 13"},
      {R"({"a":{"k":1},"b":{"k":1}})", nullptr, ""},
      {R"([{"k":1},{"k":2}])", nullptr, ""},
  };
  for (const auto& c : cases) {
    // The free parse must accept each row, which shows that the refusal below comes from the
    // repeated key and not from the syntax.
    EXPECT_NO_THROW(quorvanta::json::parse_value(c.text)) << c.text;
    // Rows without a key use one name in two sibling objects; a repeat counts only within a single
    // object.
    if (!c.key) {
      EXPECT_NO_THROW(quorvanta::json::parse_arguments(c.text)) << c.text;
      continue;
    }
    try {
      quorvanta::json::parse_arguments(c.text);
      ADD_FAILURE() << c.text;
    } catch (const RepeatedKey& e) {
      EXPECT_EQ(e.key(), c.key);
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}
