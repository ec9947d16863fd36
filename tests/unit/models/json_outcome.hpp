#pragma once
// Reading outcomes for record tests: "" when the JSON reads, else the reader's message.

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

}  // namespace quorvanta::test_support
