#pragma once
// A read-only view of one JSON value being read into a record: either a node of parsed text
// (document order, repeated keys kept, places known) or a free value (keys in ascending byte
// order, as a parsed value holds them).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/json/text_document.hpp"

namespace quorvanta::json {

struct InputMember;

class Input {
 public:
  Input(const TextNode& node, const TextDocument& doc) : node_(&node), doc_(&doc) {}
  explicit Input(const boost::json::value& value) : value_(&value) {}

  bool from_text() const { return node_ != nullptr; }
  // The free value this input reads, or nullptr for a node of parsed text.
  const boost::json::value* free_value() const { return value_; }
  Kind kind() const;

  bool get_bool() const;
  std::int64_t get_int() const;    // Kind::Int
  std::uint64_t get_uint() const;  // Kind::UInt
  double get_double() const;       // Kind::Double
  std::string_view get_string() const;

  std::size_t size() const;  // array elements
  Input item(std::size_t i) const;

  // Object members in reading order.
  std::vector<InputMember> members() const;

  // A free value of this input (a repeated key keeps the later value).
  boost::json::value to_value() const;

  // The reader's description of what was found: "string \"x\"", "integer `5`", "map", ...
  std::string unexpected() const;

  // " at line L column C" after this value (empty for a free value).
  std::string where() const;
  // The place of this value's first character.
  std::string where_begin() const;

 private:
  const TextNode* node_ = nullptr;
  const TextDocument* doc_ = nullptr;
  const boost::json::value* value_ = nullptr;
};

struct InputMember {
  std::string_view key;
  Input value;
};

}  // namespace quorvanta::json
