#pragma once
// Strict JSON text parsing into a tree that keeps document order, repeated keys and the place of
// every value, so record readers can refuse duplicates and report " at line L column C".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace quorvanta::json {

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

struct TextNode {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0;
  std::string string;
  std::vector<TextNode> items;    // Array elements, or Object values in document order
  std::vector<std::string> keys;  // Object keys, parallel to items
  std::uint32_t begin = 0;        // byte offset of the first character
  std::uint32_t end = 0;          // byte offset of the last character
};

// Maximum nesting of arrays and objects.
inline constexpr int kMaxDepth = 128;

template <typename>
class BasicParser;

class TextDocument {
 public:
  // Parses one JSON value surrounded by optional white space. A syntax error throws JsonError.
  // Text after the value is remembered and reported by check_trailing(), so that a record
  // error inside the value is reported first.
  static std::shared_ptr<const TextDocument> parse(std::string_view text);

  const TextNode& root() const { return root_; }
  // " at line L column C" for a byte offset.
  std::string where(std::uint32_t offset) const;
  void check_trailing() const;

 private:
  std::string text_;
  TextNode root_;
  std::int64_t trailing_at_ = -1;
  template <typename>
  friend class BasicParser;
};

// Parses JSON text into a free value: the same strict grammar and messages, a repeated key keeps
// the later value.
boost::json::value parse_value(std::string_view text);

// parse_value for a text a caller sent (a command's arguments): a key given twice in any object
// throws RepeatedKey instead of keeping either value.
boost::json::value parse_arguments(std::string_view text);

// Converts a parsed text node into a free value (a repeated key keeps the later value).
boost::json::value to_free_value(const TextNode& node);

// Appends the UTF-8 form of the code point `cp` (at most 0x10FFFF, no surrogate) to `out`, a
// std::string or boost::json::string.
template <typename Text>
void append_utf8(Text& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quorvanta::json
