// Casing, case-insensitive comparison and the debug forms of texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/text.hpp"

namespace quorvanta::text {
namespace {

TEST(Text, UnicodeCasing) {
  struct Case {
    std::string text, upper, lower;
  };
  const Case cases[] = {
      {"select * from cpu", "SELECT * FROM CPU", "select * from cpu"},
      {"straße", "STRASSE", "straße"},                // a letter may grow
      {"ǅemal", "ǄEMAL", "ǆemal"},                    // title-case digraph
      {"İstanbul ıi", "İSTANBUL II", "i̇stanbul ıi"},  // root locale, not Turkish
      {"温度 µs", "温度 ΜS", "温度 µs"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
  }
}

TEST(Text, AsciiCaseInsensitiveEquality) {
  EXPECT_TRUE(iequals_ascii("Bearer ", "bEARER "));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("Bearer", "Bearer "));
  EXPECT_FALSE(iequals_ascii("[", "{"));  // 0x5B and 0x7B differ by the case bit alone
  EXPECT_FALSE(iequals_ascii("é", "É"));  // only ASCII letters fold
}

// What a version header may hold to be shown as it is: printable ASCII and tabs only.
TEST(Text, VisibleAscii) {
  for (const auto& [text, visible] :
       std::vector<std::pair<std::string_view, bool>>{{"", true},
                                                      {"v2.7.1", true},
                                                      {"1.8\t(oss)", true},
                                                      {"~ !", true},
                                                      {"1.8\r\nX: y", false},
                                                      {"\x7f", false},
                                                      {"é", false},
                                                      {std::string_view("a\0b", 3), false}})
    EXPECT_EQ(is_visible_ascii(text), visible) << debug_quote(text);
}

TEST(Text, DebugForms) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"a", "b\"c", "\n"}), R"(["a", "b\"c", "\n"])");
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("x y")), R"(Some("x y"))");
}

}  // namespace
}  // namespace quorvanta::text
