#pragma once
// The value type of a field as servers report it.

#include <array>
#include <optional>
#include <string_view>

#include "utils/json/record.hpp"

namespace quorvanta::models {

enum class FieldType { Float, Integer, String, Boolean };

// "float"/"double", "int"/"long"/"integer", "text"/"string", "bool"/"boolean", in any letter
// case (full Unicode lower-casing, no trimming); anything else gives nothing.
std::optional<FieldType> parse_field_type(std::string_view name);

}  // namespace quorvanta::models

template <>
struct quorvanta::json::EnumNames<quorvanta::models::FieldType> {
  static constexpr std::array<std::string_view, 4> names = {"Float", "Integer", "String",
                                                            "Boolean"};
};
