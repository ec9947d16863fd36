/*
 * Builds the message of a database failure by putting a prefix for its kind before the text, while
 * text() keeps the bare text.
 */
#include "models/database_error.hpp"

namespace quorvanta::models {
namespace {

std::string display(DatabaseError::Kind kind, const std::string& text) {
  switch (kind) {
    case DatabaseError::Kind::Connection:
      return "连接错误: " + text;
    case DatabaseError::Kind::Authentication:
      return "认证错误: " + text;
    case DatabaseError::Kind::Query:
      return "查询错误: " + text;
    case DatabaseError::Kind::Write:
      return "写入错误: " + text;
    case DatabaseError::Kind::UnsupportedOperation:
      return "不支持的操作: " + text;
    case DatabaseError::Kind::Configuration:
      return "配置错误: " + text;
    case DatabaseError::Kind::Network:
      return "网络错误: " + text;
    case DatabaseError::Kind::Timeout:
      return "超时错误";
    case DatabaseError::Kind::Internal:
      return "内部错误: " + text;
  }
  return text;
}

}  // namespace

// The base class is initialised first, so display reads text before it is moved into text_. For
// Query with "x", what() gives "查询错误: x" and text() gives "x".
DatabaseError::DatabaseError(Kind kind, std::string text)
    : std::runtime_error(display(kind, text)), kind_(kind), text_(std::move(text)) {}

}  // namespace quorvanta::models
