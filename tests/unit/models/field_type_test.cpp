/*
 * Checks how type names map to field types, how a field type is written, and the message text of
 * database errors.
 */
#include <gtest/gtest.h>

#include "models/database_error.hpp"
#include "models/field_type.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

TEST(RecordForms, FieldTypesAndDatabaseErrors) {
  // Letter case is ignored, but the whole name must match: a leading space, an empty name or int64
  // gives no type.
  const std::pair<const char*, std::optional<FieldType>> names[] = {
      {"FLOAT", FieldType::Float},     {"Double", FieldType::Float},
      {"INTEGER", FieldType::Integer}, {"long", FieldType::Integer},
      {"TEXT", FieldType::String},     {"Bool", FieldType::Boolean},
      {"boolean", FieldType::Boolean}, {"int64", std::nullopt},
      {" float", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [name, type] : names) EXPECT_EQ(parse_field_type(name), type) << name;
  EXPECT_EQ(json::write(FieldType::Integer), "\"Integer\"");

  EXPECT_STREQ(DatabaseError::timeout().what(), "超时错误");
  // An empty detail still leaves the prefix with its colon and trailing space.
  EXPECT_STREQ(DatabaseError::query("").what(), "查询错误: ");
  EXPECT_STREQ(DatabaseError::connection("x").what(), "连接错误: x");
  EXPECT_STREQ(DatabaseError::internal("y").what(), "内部错误: y");
}

}  // namespace
}  // namespace quorvanta::models
