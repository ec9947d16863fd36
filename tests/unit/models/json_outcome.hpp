#pragma once
// Reading outcomes for record tests: "" when the JSON reads, else the reader's message; and
// record texts with a member added or taken away.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace quorvanta::test_support {

// Reading JSON text; the message's " at line L column C" place is checked and removed.
template <typename T>
std::string text_outcome(std::string_view text) {
  try {
    json::read<T>(text);
    return "";
  } catch (const json::JsonError& e) {
    std::string m = e.what();
    static const std::regex place(" at line [0-9]+ column [0-9]+$");
    EXPECT_TRUE(std::regex_search(m, place)) << m;
    return std::regex_replace(m, place, "");
  }
}

// Reading a parsed value.
template <typename T>
std::string value_outcome(std::string_view text) {
  try {
    json::from_value<T>(json::parse_value(text));
    return "";
  } catch (const json::JsonError& e) {
    return e.what();
  }
}

// A record's JSON text with one more member, and without one.
inline std::string with(std::string base, const std::string& key_and_value) {
  base.insert(base.size() - 1, "," + key_and_value);
  return base;
}

inline std::string without(const std::string& text, const std::string& key) {
  auto v = json::parse_value(text);
  v.as_object().erase(key);
  return json::write_value(v);
}

// Sets `key` of `object` to raw JSON, or removes it when raw is empty.
inline void set_member(boost::json::object& object, std::string_view key, std::string_view raw) {
  if (raw.empty())
    object.erase(key);
  else
    object[key] = json::parse_value(raw);
}

}  // namespace quorvanta::test_support
