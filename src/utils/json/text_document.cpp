/*
 * Reads JSON text by recursive descent, in one pass and with one grammar, into either a TextNode
 * tree that records byte offsets or a Boost.JSON value. The entry points first bound the text's
 * size so that offsets fit in 32 bits, then run BasicParser, whose methods all advance the shared
 * cursor pos_. A grammar error throws with its line and column. Text left after the value is only
 * reported by run(): parse_free throws for it at once, while TextDocument stores its position
 * until check_trailing is called. to_free_value later turns a tree into the plain value.
 */
#include "utils/json/text_document.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "utils/json/error.hpp"
#include "utils/json/number.hpp"

namespace quorvanta::json {

namespace {

std::string where_in(std::string_view text, std::uint32_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t limit = std::min<std::size_t>(offset, text.size());
  for (std::size_t i = 0; i < limit; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // An offset at or past the end gets the column of the last line's last byte, which is 0 when
  // that line is empty.
  std::size_t column = offset >= text.size() ? text.size() - line_start : offset - line_start + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

// One grammar for both results: a TextNode tree that keeps places and repeated keys, or a
// free value built straight from the text (a repeated key keeps the later value).
template <typename Node>
class BasicParser {
  // Picks the branch at compile time. The other branch must be discarded by `if constexpr`, since
  // the two node types have no common members.
  static constexpr bool kTree = std::is_same_v<Node, TextNode>;

 public:
  // The text is viewed, not copied, so it must outlive the parser. `refuse_repeated` is consulted
  // only when building a free value; the tree keeps each repeated key instead.
  explicit BasicParser(std::string_view text, bool refuse_repeated = false)
      : s_(text), refuse_repeated_(refuse_repeated) {}

  // The position of text after the value, or -1.
  std::int64_t run(Node& root) {
    skip_ws();
    parse(root, 0);
    skip_ws();
    return pos_ < s_.size() ? static_cast<std::int64_t>(pos_) : -1;
  }

 private:
  [[noreturn]] void fail(const char* message, std::size_t at) {
    throw JsonError(std::string(message) + where_in(s_, static_cast<std::uint32_t>(at)));
  }
  // Points at the last byte of the text; the test for empty text keeps `size() - 1` from wrapping
  // round.
  [[noreturn]] void fail_eof(const char* message) { fail(message, s_.empty() ? 0 : s_.size() - 1); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void set_bool(Node& node, bool b) {
    if constexpr (kTree) {
      node.kind = Kind::Bool;
      node.boolean = b;
    } else {
      node = b;
    }
  }

  // Expects white space to be skipped already and leaves pos_ just after the value. `depth` is the
  // number of containers already open around it.
  void parse(Node& node, int depth) {
    if (pos_ >= s_.size()) fail_eof("EOF while parsing a value");
    if constexpr (kTree) node.begin = static_cast<std::uint32_t>(pos_);
    char c = s_[pos_];
    switch (c) {
      case 'n':
        literal("null");
        if constexpr (kTree)
          node.kind = Kind::Null;
        else
          node = nullptr;
        break;
      case 't':
        literal("true");
        set_bool(node, true);
        break;
      case 'f':
        literal("false");
        set_bool(node, false);
        break;
      case '"':
        ++pos_;
        if constexpr (kTree) {
          node.kind = Kind::String;
          string(node.string);
        } else {
          string(node.emplace_string());
        }
        break;
      case '[': {
        // Bounds the recursion, and so the stack used by hostile nesting: kMaxDepth containers
        // inside one another pass, one more fails at its opening bracket.
        if (depth + 1 > kMaxDepth) fail("recursion limit exceeded", pos_);
        [[maybe_unused]] boost::json::array* array = nullptr;
        if constexpr (kTree)
          node.kind = Kind::Array;
        else
          array = &node.emplace_array();
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          break;
        }
        for (;;) {
          if constexpr (kTree) {
            node.items.emplace_back();
            parse(node.items.back(), depth + 1);
          } else {
            // The element is added as null first and then parsed in place. The reference stays
            // good because the nested call grows only the element, never this array.
            array->emplace_back(nullptr);
            parse(array->back(), depth + 1);
          }
          skip_ws();
          if (pos_ >= s_.size()) fail_eof("EOF while parsing a list");
          if (s_[pos_] == ',') {
            ++pos_;
            skip_ws();
            // Caught here so that `[1,]` is reported as a trailing comma at the bracket; parse()
            // would only say that it expected a value. Text ending after the comma is left to
            // parse().
            if (pos_ < s_.size() && s_[pos_] == ']') fail("trailing comma", pos_);
            continue;
          }
          if (s_[pos_] == ']') {
            ++pos_;
            break;
          }
          fail("expected `,` or `]`", pos_);
        }
        break;
      }
      case '{': {
        if (depth + 1 > kMaxDepth) fail("recursion limit exceeded", pos_);
        [[maybe_unused]] boost::json::object* object = nullptr;
        if constexpr (kTree)
          node.kind = Kind::Object;
        else
          object = &node.emplace_object();
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          break;
        }
        for (;;) {
          if (pos_ >= s_.size()) fail_eof("EOF while parsing an object");
          if (s_[pos_] != '"') fail("key must be a string", pos_);
          ++pos_;
          if constexpr (kTree) {
            // A key and an item are added in step, so keys[i] names items[i]; to_free_value
            // depends on that pairing.
            node.keys.emplace_back();
            string(node.keys.back());
          } else {
            // pos_ is already past the opening quote, so one is taken off to report the key at its
            // quote.
            const std::size_t key_at = pos_ - 1;
            scratch_.clear();
            string(scratch_);
            if (refuse_repeated_ && object->contains(scratch_))
              throw RepeatedKey(scratch_, where_in(s_, static_cast<std::uint32_t>(key_at)));
          }
          skip_ws();
          if (pos_ >= s_.size()) fail_eof("EOF while parsing an object");
          if (s_[pos_] != ':') fail("expected `:`", pos_);
          ++pos_;
          skip_ws();
          if constexpr (kTree) {
            node.items.emplace_back();
            parse(node.items.back(), depth + 1);
          } else {
            // The slot must be taken before the value is parsed, since an object nested in it
            // overwrites scratch_. A repeated key finds its earlier slot: `{"a":1,"a":2}` ends
            // with 2.
            boost::json::value& slot = (*object)[scratch_];
            slot = nullptr;
            parse(slot, depth + 1);
          }
          skip_ws();
          if (pos_ >= s_.size()) fail_eof("EOF while parsing an object");
          if (s_[pos_] == ',') {
            ++pos_;
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == '}') fail("trailing comma", pos_);
            continue;
          }
          if (s_[pos_] == '}') {
            ++pos_;
            break;
          }
          fail("expected `,` or `}`", pos_);
        }
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(node);
        } else {
          fail("expected value", pos_);
        }
    }
    // The end is inclusive: in `[12, 3]` the node for 12 has begin 1 and end 2.
    if constexpr (kTree) node.end = static_cast<std::uint32_t>(pos_ - 1);
  }

  // Compares byte by byte so that the error points at the first wrong one. What follows the word
  // is left to the caller: `truex` passes here and the `x` is then refused as a missing comma or
  // as trailing text.
  void literal(const char* word) {
    std::size_t n = std::strlen(word);
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ + i >= s_.size()) fail_eof("EOF while parsing a value");
      if (s_[pos_ + i] != word[i]) fail("expected ident", pos_ + i);
    }
    pos_ += n;
  }

  // Checks the JSON grammar by hand before converting, because std::from_chars alone would take
  // forms such as `007`. Integers that fit become 64-bit integers, unsigned unless negative; all
  // other numbers become doubles.
  void number(Node& node) {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) {
      if (pos_ >= s_.size()) fail_eof("EOF while parsing a value");
      fail("invalid number", pos_);
    }
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone before any fraction or exponent: `0.5` passes, `01` fails
      // at the 1.
      if (digit()) fail("invalid number", pos_);
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) {
        if (pos_ >= s_.size()) fail_eof("EOF while parsing a value");
        fail("invalid number", pos_);
      }
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) {
        if (pos_ >= s_.size()) fail_eof("EOF while parsing a value");
        fail("invalid number", pos_);
      }
      while (digit()) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        // -0 is the double -0.0: an integer would lose its sign.
        if (r.ec == std::errc() && r.ptr == last && v != 0) {
          if constexpr (kTree) {
            node.kind = Kind::Int;
            node.int_value = v;
          } else {
            node = v;
          }
          return;
        }
      } else {
        // Holds up to 18446744073709551615. One more makes from_chars report a range error, and
        // the number falls through to be read as a double.
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          if constexpr (kTree) {
            node.kind = Kind::UInt;
            node.uint_value = v;
          } else {
            node = v;
          }
          return;
        }
      }
    }
    // Reached by fractions, exponents, integers too large for 64 bits and negative zero.
    const auto reading =
        read_number(std::string_view(first, static_cast<std::size_t>(last - first)));
    if (!reading) fail("invalid number", start);
    if (reading->overflow) fail("number out of range", pos_ - 1);
    const double d = reading->value;
    if constexpr (kTree) {
      node.kind = Kind::Double;
      node.double_value = d;
    } else {
      node = d;
    }
  }

  // Leaves pos_ after the fourth digit, which is why callers report a bad code at `pos_ - 1`.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) fail_eof("EOF while parsing a string");
      char c = s_[pos_];
      // Needs no initial value: fail() does not return, so each path that goes on has set it.
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        fail("invalid escape", pos_);
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  std::size_t utf8_length() const {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    unsigned char c = b(0);
    std::size_t n;
    unsigned cp;
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms, and bytes above F4 only code points past
    // U+10FFFF, so neither is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF)
      n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, cp = c & 0x07;
    else
      return 0;
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (pos_ + n > s_.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
      if ((b(i) & 0xC0) != 0x80) return 0;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b(i) & 0x3F);
    }
    // The first byte alone does not rule these out: ED A0 80 is well formed by its bits but gives
    // 0xD800, a surrogate.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return 0;
    return n;
  }

  // The bytes from pos_ to the string's closing quote: at least its decoded length.
  std::size_t rest_of_string() const {
    // A backslash skips two bytes so that an escaped quote does not end the search; the min()
    // covers a backslash as the last byte. The count is enough room because no escape decodes to
    // more bytes than it takes.
    std::size_t i = pos_;
    while (i < s_.size() && s_[i] != '"') i += s_[i] == '\\' ? 2 : 1;
    return std::min(i, s_.size()) - pos_;
  }

  // Starts just after the opening quote, appends to `out` without clearing it, and stops after the
  // closing quote. Runs of ordinary bytes are checked and appended in one go; escapes are decoded
  // one at a time between them.
  template <typename Text>
  void string(Text& out) {
    // A long text is given its room once, not grown by doubling next to the request body.
    constexpr std::size_t kLong = std::size_t{1} << 20;
    bool reserved = false;
    for (;;) {
      if (!reserved && out.size() >= kLong) {
        // Set so that the scan for the closing quote happens once; repeating it after each escape
        // would make a long text's cost quadratic.
        reserved = true;
        out.reserve(out.size() + rest_of_string());
      }
      std::size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        std::size_t n = utf8_length();
        if (n == 0) fail("invalid unicode code point", pos_);
        pos_ += n;
      }
      out.append(std::string_view(s_.data() + run, pos_ - run));
      if (pos_ >= s_.size()) fail_eof("EOF while parsing a string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      ++pos_;
      if (pos_ >= s_.size()) fail_eof("EOF while parsing a string");
      // The cursor moves past the escape letter here, so an unknown one is reported at `pos_ - 1`.
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", pos_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) fail_eof("EOF while parsing a string");
              fail("unexpected end of hex escape", pos_);
            }
            pos_ += 2;
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
              fail("lone leading surrogate in hex escape", pos_ - 1);
            // Joins the ten low bits of each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape", pos_ - 1);
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string scratch_;  // the text of a key being read into a free value
  bool refuse_repeated_ = false;
};

std::shared_ptr<const TextDocument> TextDocument::parse(std::string_view text) {
  if (text.size() > 0xFFFFFFF0u) throw JsonError("JSON text too large");
  auto doc = std::make_shared<TextDocument>();
  // The document's own copy is made first and then parsed, so where() can still resolve offsets
  // after the caller's text is gone.
  doc->text_.assign(text);
  doc->trailing_at_ = BasicParser<TextNode>(doc->text_).run(doc->root_);
  return doc;
}

std::string TextDocument::where(std::uint32_t offset) const {
  return where_in(text_, offset);
}

// parse() accepts text after the value, so a caller that needs the whole text to be one value must
// call this as well.
void TextDocument::check_trailing() const {
  if (trailing_at_ >= 0)
    throw JsonError("trailing characters" + where(static_cast<std::uint32_t>(trailing_at_)));
}

// Copies the tree into a value without offsets, recursing through the items.
boost::json::value to_free_value(const TextNode& node) {
  switch (node.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return node.boolean;
    case Kind::Int:
      return node.int_value;
    case Kind::UInt:
      return node.uint_value;
    case Kind::Double:
      return node.double_value;
    case Kind::String:
      return boost::json::string(node.string);
    case Kind::Array: {
      boost::json::array a;
      a.reserve(node.items.size());
      for (const auto& item : node.items) a.push_back(to_free_value(item));
      return a;
    }
    case Kind::Object: {
      boost::json::object o;
      o.reserve(node.keys.size());
      // Going in text order and overwriting lets the last of a repeated key win, the same result
      // as parse_value gives.
      for (std::size_t i = 0; i < node.keys.size(); ++i)
        o.insert_or_assign(node.keys[i], to_free_value(node.items[i]));
      return o;
    }
  }
  return nullptr;
}

namespace {

// Takes only a text that is one value with white space around it. The size check keeps the offset
// casts lossless.
boost::json::value parse_free(std::string_view text, bool refuse_repeated) {
  if (text.size() > 0xFFFFFFF0u) throw JsonError("JSON text too large");
  boost::json::value root;
  const std::int64_t trailing = BasicParser<boost::json::value>(text, refuse_repeated).run(root);
  if (trailing >= 0)
    throw JsonError("trailing characters" + where_in(text, static_cast<std::uint32_t>(trailing)));
  return root;
}

}  // namespace

// RowText finds a cell's end with a loose scan and relies on this strict reading: `1x` is passed
// over as one cell there and refused here for its trailing `x`.
boost::json::value parse_value(std::string_view text) {
  return parse_free(text, false);
}

// Throws RepeatedKey for a key given twice in the same object, at whatever depth that object lies.
boost::json::value parse_arguments(std::string_view text) {
  return parse_free(text, true);
}

}  // namespace quorvanta::json
