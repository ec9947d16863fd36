/*
 * Checks how an AppConfig is written to JSON and read back from it. Documents are assembled from a
 * valid settings text, with one key changed or removed, or the whole settings part swapped. The
 * faulty ones go through two readers: one works straight on the text, the other converts an
 * already parsed value tree. Two helpers turn each result into a string, empty on success and the
 * error message otherwise, so a table can state both outcomes side by side. The readers agree on
 * most faults but differ on repeated keys and surplus array elements.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>

#include "config/app_config.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::config {
namespace {

using json::JsonError;

std::string text_outcome(std::string_view text) {
  try {
    json::read<AppConfig>(text);
    return "";
  } catch (const JsonError& e) {
    std::string m = e.what();
    // The pattern is anchored at the end, so a similar phrase inside the message would stay.
    static const std::regex place(" at line [0-9]+ column [0-9]+$");
    EXPECT_TRUE(std::regex_search(m, place)) << m;
    return std::regex_replace(m, place, "");
  }
}

// Messages are returned whole here: the tree has no text positions left, and the expected texts in
// the table allow none.
std::string value_outcome(std::string_view text) {
  try {
    json::from_value<AppConfig>(json::parse_value(text));
    return "";
  } catch (const JsonError& e) {
    return e.what();
  }
}

// The values all differ from the defaults pinned in the Defaults test, so a field silently left at
// its default would show up in a comparison.
constexpr const char* kSettings =
    R"({"theme":"dark","language":"en-US","query_timeout":60,"max_query_history":50,)"
    R"("enable_logging":false,"log_level":"debug"})";

// Both arguments are pasted in as raw JSON without a check, which lets a case pass the wrong
// shape, such as {} for the connections.
std::string file_with(std::string_view connections, std::string_view settings) {
  return std::string(R"({"version":"1.0","connections":)") + std::string(connections) +
         R"(,"settings":)" + std::string(settings) + "}";
}

// kSettings with one key replaced by raw JSON, or removed when raw is empty.
std::string settings_with(std::string_view key, std::string_view raw) {
  // The tree is parsed afresh on each call, so one case's edit cannot leak into the next.
  auto v = json::parse_value(kSettings);
  // Because empty means removal, an empty JSON string has to be passed as its two quote
  // characters.
  if (raw.empty())
    v.as_object().erase(key);
  else
    v.as_object()[key] = json::parse_value(raw);
  // A key that kSettings lacks is added by the assignment above, which is how the "colour" case
  // gets its unknown key.
  return json::write_value(v);
}

TEST(AppConfigJson, Defaults) {
  const char* saved = std::getenv("LANGUAGE");
  // The text is copied because the pointer from getenv may become invalid once setenv changes the
  // variable.
  const std::string restore = saved ? saved : "";
  ::setenv("LANGUAGE", "zh_CN", 1);
  // Must be constructed while LANGUAGE is overridden: the expected default zh-CN stems from the
  // zh_CN set above.
  const AppConfig config;
  // A variable that was absent is removed again, not left behind as an empty text.
  if (saved)
    ::setenv("LANGUAGE", restore.c_str(), 1);
  else
    ::unsetenv("LANGUAGE");

  // Comparing the whole text pins key order and compact spacing as well as the values.
  EXPECT_EQ(
      json::write(config),
      R"({"version":"0.9.9","connections":[],"settings":{"theme":"light","language":"zh-CN",)"
      R"("query_timeout":30,"max_query_history":100,"enable_logging":true,"log_level":"info"}})");
}

TEST(AppConfigJson, ReadsObjectAndArrayForms) {
  const ConfigAppSettings expected{"dark", "en-US", 60, 50, false, "debug"};
  auto config = json::read<AppConfig>(file_with("[]", kSettings));
  EXPECT_EQ(config.version, "1.0");
  EXPECT_TRUE(config.connections.empty());
  EXPECT_EQ(config.settings, expected);

  // Extra keys at both levels are skipped.
  auto extra = json::read<AppConfig>(R"({"extra":{"a":[1]},"settings":)" +
                                     settings_with("colour", R"("red")") +
                                     R"(,"connections":[],"version":"1.0"})");
  // This document also puts settings before connections and version, so key order is shown not to
  // matter.
  EXPECT_EQ(extra.settings, expected);

  // In the array form fields are matched by position, in the order in which the object form is
  // written.
  const std::string arrays = R"(["1.0",[],["dark","en-US",60,50,false,"debug"]])";
  EXPECT_EQ(json::read<AppConfig>(arrays).settings, expected);
  EXPECT_EQ(json::from_value<AppConfig>(json::parse_value(arrays)).settings, expected);

  auto with_connection = json::read<AppConfig>(file_with(
      R"([{"id":"c1","name":"Local","host":"localhost","port":8086,"ssl":false,"timeout":5}])",
      kSettings));
  ASSERT_EQ(with_connection.connections.size(), 1u);
  EXPECT_EQ(with_connection.connections[0].host, "localhost");
  EXPECT_EQ(with_connection.connections[0].query_timeout, 60u);  // the connection's own default

  // Pretty output has to read back without loss, which the compact texts of both configs then
  // prove.
  const AppConfig round = json::read<AppConfig>(json::write_pretty(with_connection));
  EXPECT_EQ(json::write(round), json::write(with_connection));
}

TEST(AppConfigJson, ReaderOutcomes) {
  struct Case {
    std::string name;
    std::string json;
    // Expected messages of the text reader and, below, of the tree reader; empty means the
    // document is accepted.
    std::string text;
    std::string value;
  };
  // With seven settings elements the text reader stops after the sixth and meets a leftover, while
  // the tree reader already knows the length is 7. A version given twice is refused in text, but
  // the tree holds a single entry by the time it is converted. The largest u64,
  // 18446744073709551615, is accepted, yet 60.0 is refused although it is a whole number.
  const Case cases[] = {
      {"settings without log_level", file_with("[]", settings_with("log_level", "")),
       "missing field `log_level`", "missing field `log_level`"},
      {"no settings", R"({"version":"1.0","connections":[]})", "missing field `settings`",
       "missing field `settings`"},
      {"no version", R"({"connections":[],"settings":)" + std::string(kSettings) + "}",
       "missing field `version`", "missing field `version`"},
      {"negative query_timeout", file_with("[]", settings_with("query_timeout", "-1")),
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {"u64 max", file_with("[]", settings_with("max_query_history", "18446744073709551615")), "",
       ""},
      {"fractional query_timeout", file_with("[]", settings_with("query_timeout", "60.0")),
       "invalid type: floating point `60.0`, expected u64",
       "invalid type: floating point `60.0`, expected u64"},
      {"version a number",
       R"({"version":1.0,"connections":[],"settings":)" + std::string(kSettings) + "}",
       "invalid type: floating point `1.0`, expected a string",
       "invalid type: floating point `1.0`, expected a string"},
      {"enable_logging text", file_with("[]", settings_with("enable_logging", R"("no")")),
       R"(invalid type: string "no", expected a boolean)",
       R"(invalid type: string "no", expected a boolean)"},
      {"settings a text", file_with("[]", R"("x")"),
       R"(invalid type: string "x", expected struct AppSettings)",
       R"(invalid type: string "x", expected struct AppSettings)"},
      {"settings array of five", file_with("[]", R"(["dark","en-US",60,50,false])"),
       "invalid length 5, expected struct AppSettings with 6 elements",
       "invalid length 5, expected struct AppSettings with 6 elements"},
      {"settings array of seven", file_with("[]", R"(["dark","en-US",60,50,false,"d",1])"),
       "trailing characters", "invalid length 7, expected fewer elements in array"},
      {"outer array of two", R"(["1.0",[]])",
       "invalid length 2, expected struct AppConfig with 3 elements",
       "invalid length 2, expected struct AppConfig with 3 elements"},
      {"whole file an array of strings", R"(["1.0","x",{}])",
       R"(invalid type: string "x", expected a sequence)",
       R"(invalid type: string "x", expected a sequence)"},
      {"connections an object", file_with("{}", kSettings),
       "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
      {"connection without id", file_with(R"([{"name":"n"}])", kSettings), "missing field `id`",
       "missing field `id`"},
      {"whole file null", "null", "invalid type: null, expected struct AppConfig",
       "invalid type: null, expected struct AppConfig"},
      {"version given twice",
       R"({"version":"1","version":"2","connections":[],"settings":)" + std::string(kSettings) +
           "}",
       "duplicate field `version`", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome(c.json), c.text) << c.name;
    EXPECT_EQ(value_outcome(c.json), c.value) << c.name;
  }
  EXPECT_EQ(text_outcome(""), "EOF while parsing a value");
  // After the closing brace nothing but white space may follow.
  EXPECT_EQ(text_outcome(file_with("[]", kSettings) + "}"), "trailing characters");
  EXPECT_EQ(text_outcome(" \n" + file_with("[]", kSettings) + "\r\n\t "), "");
}

}  // namespace
}  // namespace quorvanta::config
