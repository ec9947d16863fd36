#include "utils/json/request_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::json {
namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Finds where values end in a text taken to be JSON; every value it passes over is parsed
// strictly later (the rest of the arguments as a whole, each row on its own), so it only has to
// be right for JSON and must not run past the text for anything else.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  std::size_t pos() const { return p_; }
  void skip_to(std::size_t p) { p_ = p; }
  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool eat(char c) {
    ws();
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  void ws() {
    while (p_ < s_.size() && is_ws(s_[p_])) ++p_;
  }

  // A string starting at the quote under pos: its text, with the quotes.
  bool string() {
    if (peek() != '"') return false;
    for (std::size_t i = p_ + 1; i < s_.size();) {
      const void* hit = std::memchr(s_.data() + i, '"', s_.size() - i);
      if (!hit) return false;
      const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
      std::size_t slashes = 0;
      while (q - slashes > p_ + 1 && s_[q - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        p_ = q + 1;
        return true;
      }
      i = q + 1;
    }
    return false;
  }

  // One value starting under pos (white space skipped first).
  bool value() {
    ws();
    const char c = peek();
    if (c == '"') return string();
    if (c == '[' || c == '{') {
      std::size_t depth = 0;
      while (p_ < s_.size()) {
        const char d = s_[p_];
        if (d == '"') {
          if (!string()) return false;
          continue;
        }
        ++p_;
        if (d == '[' || d == '{') {
          ++depth;
        } else if (d == ']' || d == '}') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    const std::size_t start = p_;
    while (p_ < s_.size() && !is_ws(s_[p_]) && s_[p_] != ',' && s_[p_] != ']' && s_[p_] != '}')
      ++p_;
    return p_ > start;
  }

  // The key of an object member and its colon; false at the object's end or on anything else.
  std::optional<std::string> key() {
    ws();
    const std::size_t start = p_;
    if (!string()) return std::nullopt;
    std::string_view raw = s_.substr(start + 1, p_ - start - 2);
    std::string name;
    if (raw.find('\\') == std::string_view::npos) {
      name.assign(raw);
    } else {
      try {
        name = std::string(json::parse_value(s_.substr(start, p_ - start)).as_string());
      } catch (const json::JsonError&) {
        return std::nullopt;
      }
    }
    if (!eat(':')) return std::nullopt;
    ws();
    return name;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

// The members of the object under pos, each handed to `member(name)`, which reads its value;
// false when the text is not such an object.
template <typename Member>
bool object(Scan& scan, Member&& member) {
  if (!scan.eat('{')) return false;
  if (scan.eat('}')) return true;
  for (;;) {
    auto name = scan.key();
    if (!name || !member(*name)) return false;
    if (scan.eat(',')) continue;
    return scan.eat('}');
  }
}

// An array of arrays under pos, passed over; false for anything else.
bool rows(Scan& scan) {
  if (!scan.eat('[')) return false;
  if (scan.eat(']')) return true;
  for (;;) {
    scan.ws();
    if (scan.peek() != '[' || !scan.value()) return false;
    if (scan.eat(',')) continue;
    return scan.eat(']');
  }
}

}  // namespace

DuplicateKey::DuplicateKey(std::string key, std::string in)
    : JsonError("duplicate field `" + key + "`"), key_(std::move(key)), in_(std::move(in)) {}

std::optional<RequestText> split_request(std::string_view text, std::string_view key,
                                         MemberShape shape, std::string_view placeholder) {
  Scan scan(text);
  int requests = 0;
  int members = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<DuplicateKey> duplicate;
  bool misshapen = false;
  std::vector<std::string> outer;
  const bool shaped = object(scan, [&](const std::string& name) {
    if (std::find(outer.begin(), outer.end(), name) != outer.end() && !duplicate)
      duplicate.emplace(name, "");
    outer.push_back(name);
    if (name != "request") return scan.value();
    ++requests;
    scan.ws();
    if (scan.peek() != '{') return scan.value();
    std::vector<std::string> inner_keys;
    return object(scan, [&](const std::string& inner) {
      if (std::find(inner_keys.begin(), inner_keys.end(), inner) != inner_keys.end() && !duplicate)
        duplicate.emplace(inner, "request");
      inner_keys.push_back(inner);
      if (inner != key) return scan.value();
      ++members;
      begin = scan.pos();
      // A member of another shape is passed over, and the whole text read as usual.
      const bool of_shape = shape == MemberShape::Rows ? rows(scan) : scan.peek() == '"';
      if (!of_shape) {
        misshapen = true;
        scan.skip_to(begin);
      }
      if (!of_shape || shape == MemberShape::String) {
        if (!scan.value()) return false;
      }
      end = scan.pos();
      return true;
    });
  });
  scan.ws();
  if (!shaped || !scan.at_end()) return std::nullopt;
  // Only a text that scanned whole: a broken one is refused as no JSON by the whole parse.
  if (duplicate) throw *duplicate;
  if (requests != 1 || members != 1 || misshapen) return std::nullopt;
  const std::string_view member = text.substr(begin, end - begin);
  std::string rest;
  rest.reserve(text.size() - member.size() + placeholder.size());
  rest.append(text.substr(0, begin)).append(placeholder).append(text.substr(end));
  try {
    return RequestText{json::parse_value(rest), member};
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

boost::json::string decode_string(std::string_view quoted) {
  boost::json::value v = json::parse_value(quoted);
  if (!v.is_string()) throw json::JsonError("expected a string");
  return std::move(v.as_string());
}

namespace {

// Eight bytes at a time: true when none of them needs a look (a quote, a backslash, a control
// character or a byte of a multi-byte sequence).
bool plain_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) ==
         0;
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// The four hex digits at `at`, or nothing.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const unsigned d = hex_value(s[i]);
    if (d > 15) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// Length of the valid UTF-8 sequence at `at`, or 0 (the channel's rules: no overlong forms, no
// surrogates, nothing past U+10FFFF).
std::size_t utf8_length(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1Fu;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0Fu;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07u;
  else
    return 0;
  if (at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3Fu);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// The length of the escape at `at` (a backslash), or 0 when it is none the channel takes.
std::size_t escape_length(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size()) return 0;
  switch (s[at + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u': {
      const auto cp = hex4(s, at + 2);
      if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return 0;
      if (*cp < 0xD800 || *cp > 0xDBFF) return 6;
      if (at + 7 >= s.size() || s[at + 6] != '\\' || s[at + 7] != 'u') return 0;
      const auto low = hex4(s, at + 8);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return 0;
      return 12;
    }
    default:
      return 0;
  }
}

// Appends the value of the checked escape at `at`; gives its length.
std::size_t decode_escape(std::string_view s, std::size_t at, std::string& out) {
  const char e = s[at + 1];
  switch (e) {
    case 'b':
      out.push_back('\b');
      return 2;
    case 'f':
      out.push_back('\f');
      return 2;
    case 'n':
      out.push_back('\n');
      return 2;
    case 'r':
      out.push_back('\r');
      return 2;
    case 't':
      out.push_back('\t');
      return 2;
    case 'u': {
      unsigned cp = *hex4(s, at + 2);
      if (cp < 0xD800 || cp > 0xDBFF) {
        append_utf8(out, cp);
        return 6;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*hex4(s, at + 8) - 0xDC00);
      append_utf8(out, cp);
      return 12;
    }
    default:
      out.push_back(e);  // " \ /
      return 2;
  }
}

}  // namespace

StringText::StringText(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    throw JsonError("expected a string");
  s_ = quoted.substr(1, quoted.size() - 2);
  for (std::size_t i = 0; i < s_.size();) {
    if (i + 8 <= s_.size() && plain_word(s_.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s_[i]);
    if (c == '"' || c < 0x20) throw JsonError("not one JSON string");
    if (c == '\\') {
      const std::size_t n = escape_length(s_, i);
      if (n == 0) throw JsonError("invalid escape");
      i += n;
    } else if (c >= 0x80) {
      const std::size_t n = utf8_length(s_, i);
      if (n == 0) throw JsonError("invalid unicode code point");
      i += n;
    } else {
      ++i;
    }
  }
}

bool StringText::next(std::string& out, std::size_t bytes) {
  if (pos_ >= s_.size()) return false;
  const std::size_t stop = std::min(s_.size(), pos_ + std::max<std::size_t>(bytes, 1));
  while (pos_ < stop) {
    const void* hit = std::memchr(s_.data() + pos_, '\\', stop - pos_);
    const std::size_t slash =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) : stop;
    out.append(s_.data() + pos_, slash - pos_);
    pos_ = slash;
    if (pos_ < stop) pos_ += decode_escape(s_, pos_, out);
  }
  return true;
}

void StringText::rest(std::string& out) {
  out.reserve(out.size() + left());
  next(out, left());
}

// The string whose opening quote is at `p`, checked as StringText checks one; `p` moves past
// its closing quote.
std::string_view RowText::string_at(std::size_t& p) {
  const std::size_t start = ++p;
  bool escaped = false;
  for (;;) {
    if (p + 8 <= s_.size() && plain_word(s_.data() + p)) {
      p += 8;
      continue;
    }
    if (p >= s_.size()) throw JsonError("a string without its end");
    const auto c = static_cast<unsigned char>(s_[p]);
    if (c == '"') break;
    if (c < 0x20) throw JsonError("a control character in a string");
    if (c == '\\') {
      const std::size_t n = escape_length(s_, p);
      if (n == 0) throw JsonError("invalid escape");
      escaped = true;
      p += n;
    } else if (c >= 0x80) {
      const std::size_t n = utf8_length(s_, p);
      if (n == 0) throw JsonError("invalid unicode code point");
      p += n;
    } else {
      ++p;
    }
  }
  const std::string_view raw = s_.substr(start, p - start);
  ++p;
  if (!escaped) return raw;
  std::string& out = decoded_.emplace_back();
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t slash = std::min(raw.find('\\', i), raw.size());
    out.append(raw.data() + i, slash - i);
    i = slash;
    if (i < raw.size()) i += decode_escape(raw, i, out);
  }
  return out;
}

bool RowText::next(std::vector<Cell>& cells) {
  cells.clear();
  decoded_.clear();
  values_.clear();
  if (done_) return false;
  Scan scan(s_.substr(pos_));
  if (!started_) {
    started_ = true;
    if (!scan.eat('[')) throw JsonError("expected an array of rows");
    if (scan.eat(']')) {
      done_ = true;
      return false;
    }
  } else if (!scan.eat(',')) {
    if (!scan.eat(']')) throw JsonError("expected , or ] after a row");
    done_ = true;
    return false;
  }
  scan.ws();
  std::size_t p = pos_ + scan.pos();
  const auto ws = [&] {
    while (p < s_.size() && is_ws(s_[p])) ++p;
  };
  if (p >= s_.size() || s_[p] != '[') throw JsonError("a row that is no array");
  ++p;
  ws();
  if (p < s_.size() && s_[p] == ']') {
    pos_ = p + 1;
    return true;
  }
  static const boost::json::value kNull;
  for (;;) {
    ws();
    if (p >= s_.size()) throw JsonError("a row without its end");
    Cell cell;
    if (s_[p] == '"') {
      cell.string = string_at(p);
    } else if (s_.compare(p, 4, "null") == 0) {
      cell.value = &kNull;
      p += 4;
    } else {
      Scan value(s_.substr(p));
      if (!value.value()) throw JsonError("a cell that is no JSON");
      cell.value = &values_.emplace_back(json::parse_value(s_.substr(p, value.pos())));
      p += value.pos();
    }
    cells.push_back(cell);
    ws();
    if (p < s_.size() && s_[p] == ',') {
      ++p;
      continue;
    }
    if (p < s_.size() && s_[p] == ']') break;
    throw JsonError("expected , or ] after a cell");
  }
  pos_ = p + 1;
  return true;
}

}  // namespace quorvanta::json
