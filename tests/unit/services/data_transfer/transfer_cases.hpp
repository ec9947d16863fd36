#pragma once
// What the data-transfer tests share: a fixed clock reading, a 2024 instant, the message of a
// failing call and requests read from their JSON text.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "support/error_of.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/time.hpp"

namespace quorvanta::services::data_transfer::transfer_cases {

inline const time::Timestamp kNow{std::chrono::nanoseconds(1'234'000'000'000'000'000)};
inline constexpr std::int64_t kNowNanos = 1'234'000'000'000'000'000;
inline constexpr std::int64_t k2024 = 1704067200LL * 1'000'000'000;  // 2024-01-01T00:00:00Z

using test_support::error_of;

template <typename T>
T read(std::string_view text) {
  return json::from_value<T>(json::parse_value(text));
}

inline boost::json::array rows_of(std::string_view text) {
  return json::parse_value(text).as_array();
}

}  // namespace quorvanta::services::data_transfer::transfer_cases
