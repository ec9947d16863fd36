/*
 * Maps type names to field types after lower-casing, so "DOUBLE" and "Float" both give Float,
 * while " int" with its space gives nothing.
 */
#include "models/field_type.hpp"

#include "utils/text.hpp"

namespace quorvanta::models {

std::optional<FieldType> parse_field_type(std::string_view name) {
  std::string lower = text::to_lower(name);
  if (lower == "float" || lower == "double") return FieldType::Float;
  if (lower == "int" || lower == "long" || lower == "integer") return FieldType::Integer;
  if (lower == "text" || lower == "string") return FieldType::String;
  if (lower == "bool" || lower == "boolean") return FieldType::Boolean;
  return std::nullopt;
}

}  // namespace quorvanta::models
