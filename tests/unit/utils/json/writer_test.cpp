/*
 * Compares the JSON writer's output byte for byte, first with fixed examples and then with
 * independent results. reference() and reference_escaped() restate the number and string rules in
 * a slow, direct form, and the equivalence tests feed them and the writer the same generated
 * input. The last test uses Python's json module as the judge, so it needs python3 and a writable
 * temporary directory. The generators have fixed seeds, so a failing input comes up again on the
 * next run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::json {
namespace {

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  struct Case {
    // Rows lie on both sides of each change of notation: 1e15 is written out but 1e16 is not, and
    // 0.00001 is but 0.000001 is not. NaN and infinity have no JSON number and become null.
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {25.0, "25.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // The length 17 counts bytes: 14 single-byte characters and three for the last one. The slash
  // and 0x7f must come out unescaped.
  append_escaped(out, std::string("a\"b\\c\n\r\t\b\f\x01\x1f/\x7f中", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/\x7f中\"");
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  // Keys are given as b, a, c and y, x, so the output shows sorting at both levels. Empty
  // containers stay on one line even in the pretty form.
  auto v = parse_value(R"({"b":[1,{},[]],"a":{"y":null,"x":true},"c":"t"})");
  EXPECT_EQ(write_value(v), R"({"a":{"x":true,"y":null},"b":[1,{},[]],"c":"t"})");
  EXPECT_EQ(write_value_pretty(v),
            "{\n  \"a\": {\n    \"x\": true,\n    \"y\": null\n  },\n  \"b\": [\n    1,\n    {},\n"
            "    []\n  ],\n  \"c\": \"t\"\n}");
}

TEST(JsonWriter, KeysSortedByBytes) {
  auto v = parse_value(R"({"é":1,"Z":2,"a":3,"_":4})");
  // The order follows the first bytes 5A, 5F, 61 and C3, so upper case comes before the underscore
  // and non-ASCII keys come last.
  EXPECT_EQ(write_value(v), R"({"Z":2,"_":4,"a":3,"é":1})");
}

// The writer's fast paths against the rules stated directly.

// The layout rule stated directly on std::to_chars' shortest scientific digits: decimal
// notation while the point falls within 16 digits left or 4 zeros right, exponent otherwise.
std::string reference(double v) {
  if (!std::isfinite(v)) return "null";
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  std::string out;
  if (s[0] == '-') {
    out.push_back('-');
    s.erase(0, 1);
  }
  auto e = s.find('e');
  // A single digit has no point, so e is at index 1 and "5e-324" gives "5". Otherwise index 1 is
  // the point and is skipped: "1.5e+16" gives "15".
  std::string digits = s.substr(0, 1) + (e > 1 ? s.substr(2, e - 2) : "");
  // The number of digits left of the decimal point, one more than the exponent: 1.23456789e+05
  // gives 6, which later splits the digits into 123456 and 789.
  int point = std::stoi(s.substr(e + 1)) + 1;
  int length = static_cast<int>(digits.size());
  // The minus sign is already in out, so negative zero becomes -0.0.
  if (digits == "0") return out + "0.0";
  if (point > 0 && point <= 16) {
    // Too few digits are filled up with zeros: 1e15 has one digit and point 16, so 15 zeros follow
    // before ".0".
    if (length <= point) return out + digits + std::string(point - length, '0') + ".0";
    return out + digits.substr(0, point) + "." + digits.substr(point);
  }
  // 0.00001 has point -4 and gets four zeros after "0."; 1e-6 has point -5 and falls through to
  // the exponent form.
  if (point > -5 && point <= 0) return out + "0." + std::string(-point, '0') + digits;
  out += digits.substr(0, 1);
  if (length > 1) out += "." + digits.substr(1);
  // Written through to_string, the exponent has no plus sign and no padding, unlike the to_chars
  // text: e+16 becomes e16.
  return out + "e" + std::to_string(point - 1);
}

std::string reference_escaped(std::string_view text) {
  std::string out = "\"";
  // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative and pass
  // the test for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// The assertion returns from this function only, so a caller's loop goes on to the next value.
// Hexfloat prints the exact value, which a rounded decimal could hide.
void expect_same(double v) {
  std::string out;
  append_double(out, v);
  ASSERT_EQ(out, reference(v)) << std::hexfloat << v;
}

TEST(JsonWriterEquivalence, MatchesTheLayoutRuleAcrossTheRange) {
  std::mt19937_64 gen(20240501);
  std::vector<double> values;
  // Any bit pattern.
  for (int i = 0; i < 20000; ++i) {
    // Copying the bits reaches subnormals, infinities and NaN as well as ordinary numbers.
    std::uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  // Short decimals as servers send them (1 to 17 digits, any scale), and their neighbours.
  for (int i = 0; i < 20000; ++i) {
    int digits = 1 + static_cast<int>(gen() % 17);
    std::uint64_t m = gen() % static_cast<std::uint64_t>(std::pow(10.0, digits));
    // Exponents run from -24 to 19, so the values fall on both sides of the two notation limits.
    int exp10 = static_cast<int>(gen() % 44) - 24;
    std::string text = std::to_string(m) + "e" + std::to_string(exp10);
    double v = std::strtod(text.c_str(), nullptr);
    values.push_back(i % 2 ? v : -v);
    // A neighbour differs in the last bit only and usually needs 16 or 17 digits, where the short
    // decimal needs few.
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 1e300));
  }
  // Whole numbers, and the edges of the decimal and the short forms.
  for (double base : {1.0, 1e-5, 1e-4, 1e-3, 0.1, 1e14, 1e15, 1e16, 9007199254740992.0,
                      4503599627370496.0, 999999999999999.0, 0.000099999999999999, 0.5}) {
    double v = base;
    for (int i = 0; i < 40; ++i) {
      values.push_back(v);
      values.push_back(-v);
      v = std::nextafter(v, 1e300);
    }
    // Back to the base, then 40 steps towards zero, so that both sides of each edge are covered.
    v = base;
    for (int i = 0; i < 40; ++i) values.push_back(v = std::nextafter(v, 0.0));
  }
  for (std::int64_t n = -2000; n <= 2000; ++n) values.push_back(static_cast<double>(n * 997));
  values.push_back(0.0);
  values.push_back(-0.0);
  values.push_back(std::numeric_limits<double>::denorm_min());
  values.push_back(std::numeric_limits<double>::max());
  for (double v : values) expect_same(v);
}

TEST(JsonWriterEquivalence, StringsEscapeEveryByteInAnyPosition) {
  std::mt19937_64 gen(7);
  // Mostly plain text with now and then a byte that needs escaping, at every offset and length
  // around the 8-byte blocks the writer skips at once.
  for (int i = 0; i < 20000; ++i) {
    std::string text(gen() % 40, 'a');
    for (auto& c : text) {
      auto r = gen() % 64;
      // Four rare choices, each 1 in 64, put in any byte, a quote, a backslash or a control
      // character; the rest is printable ASCII from 0x20 to 0x7e.
      c = r == 0   ? static_cast<char>(gen() % 256)
          : r == 1 ? '"'
          : r == 2 ? '\\'
          : r == 3 ? '\x1f'
                   : static_cast<char>(0x20 + gen() % 95);
    }
    // Starting with a non-empty string shows that the writer appends and leaves earlier text
    // alone.
    std::string out = "x";
    append_escaped(out, text);
    ASSERT_EQ(out, "x" + reference_escaped(text)) << i;
  }
  for (int c = 0; c < 256; ++c) {
    // These are the first and last bytes of two 8-byte blocks, and the one byte left over in a
    // text of 17.
    for (std::size_t at : {0, 7, 8, 15, 16}) {
      std::string text(17, 'b');
      text[at] = static_cast<char>(c);
      std::string out;
      append_escaped(out, text);
      ASSERT_EQ(out, reference_escaped(text)) << c << " at " << at;
    }
  }
}

// Random free values written by our writer must equal Python's json.dumps of the same data.
TEST(RecordForms, WriterAgreesWithPythonJson) {
  std::mt19937 rng(7);
  const char* pieces[] = {"a",    "Z",    "中文", "\"", "\\", "\n", "\t",
                          "\x01", "\x1f", "/",    "é",  "😀",  " "};
  auto random_string = [&] {
    std::string s;
    // Pieces are whole characters, so any joined string is valid UTF-8 that Python can decode.
    for (int n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  std::function<boost::json::value(int)> gen = [&](int depth) -> boost::json::value {
    // Below depth 3 only the five scalar cases can be drawn, which ends the recursion.
    switch (depth > 3 ? rng() % 5 : rng() % 7) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(rng()) - 2147483648LL;
      case 3:
        // The results lie between about 0.0006 and 100000.0001, where both writers use plain
        // decimals. Outside such a range the texts differ: Python writes 1e-05 for what this
        // writer gives as 0.00001.
        return std::ldexp(static_cast<double>(rng() % 100000 + 1), -static_cast<int>(rng() % 12)) +
               1e-4;
      case 4:
        return boost::json::string(random_string());
      case 5: {
        boost::json::array a;
        for (int n = rng() % 4; n > 0; --n) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        boost::json::object o;
        for (int n = rng() % 4; n > 0; --n) o[random_string()] = gen(depth + 1);
        return o;
      }
    }
  };
  std::string path = ::testing::TempDir() + "/writer_oracle.txt";
  std::vector<std::string> compact, pretty;
  {
    // The enclosing block closes the file, and so flushes it, before Python opens it.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 300; ++i) {
      auto v = gen(0);
      compact.push_back(json::write_value(v));
      pretty.push_back(json::write_value_pretty(v));
      out << compact.back() << "\n";
    }
  }
  // Python answers each input line with two lines: the compact text, and the pretty text encoded
  // once more as a JSON string so that its line feeds do not split it.
  std::string cmd =
      "python3 -c \"import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "  v = json.loads(line)\n"
      "  print(json.dumps(v, separators=(',', ':'), ensure_ascii=False, sort_keys=True))\n"
      "  print(json.dumps(json.dumps(v, indent=2, separators=(',', ': '), ensure_ascii=False, "
      "sort_keys=True), ensure_ascii=True))\n"
      "\" " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // A non-zero status means that Python did not start or stopped on a line it could not parse.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(output);
  for (std::size_t i = 0; i < compact.size(); ++i) {
    std::string c, q;
    ASSERT_TRUE(std::getline(lines, c));
    ASSERT_TRUE(std::getline(lines, q));
    EXPECT_EQ(compact[i], c);
    // Parsing the second line undoes the extra encoding and gives back the pretty text with its
    // real line feeds.
    EXPECT_EQ(pretty[i], json::from_value<std::string>(json::parse_value(q)));
  }
}

}  // namespace
}  // namespace quorvanta::json
