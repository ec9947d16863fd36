#include "utils/json/request_text.hpp"

#include <cstring>
#include <string>

#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where values end in a text taken to be JSON; every value it passes over is parsed
// strictly later (the rest of the arguments as a whole, each row on its own), so it only has to
// be right for JSON and must not run past the text for anything else.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  std::size_t pos() const { return p_; }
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

bool rows_shaped(std::string_view text) {
  Scan scan(text);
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

std::optional<RequestText> split_request(std::string_view text, std::string_view key,
                                         MemberShape shape, std::string_view placeholder) {
  Scan scan(text);
  int requests = 0;
  int members = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  const bool shaped = object(scan, [&](const std::string& name) {
    if (name != "request") return scan.value();
    ++requests;
    scan.ws();
    if (scan.peek() != '{') return scan.value();
    return object(scan, [&](const std::string& inner) {
      if (inner != key) return scan.value();
      ++members;
      begin = scan.pos();
      if (!scan.value()) return false;
      end = scan.pos();
      return true;
    });
  });
  scan.ws();
  if (!shaped || !scan.at_end() || requests != 1 || members != 1) return std::nullopt;
  const std::string_view member = text.substr(begin, end - begin);
  if (shape == MemberShape::Rows ? !rows_shaped(member) : member.front() != '"')
    return std::nullopt;
  std::string rest;
  rest.reserve(text.size() - member.size() + placeholder.size());
  rest.append(text.substr(0, begin)).append(placeholder).append(text.substr(end));
  try {
    return RequestText{json::parse_value(rest), member};
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

bool RowText::next(boost::json::value& row) {
  if (done_) return false;
  Scan scan(s_.substr(pos_));
  if (!started_) {
    started_ = true;
    if (!scan.eat('[')) throw json::JsonError("expected an array of rows");
    if (scan.eat(']')) {
      done_ = true;
      return false;
    }
  } else if (!scan.eat(',')) {
    if (!scan.eat(']')) throw json::JsonError("expected , or ] after a row");
    done_ = true;
    return false;
  }
  scan.ws();
  const std::size_t begin = scan.pos();
  if (!scan.value()) throw json::JsonError("a row that is no JSON");
  row = json::parse_value(s_.substr(pos_ + begin, scan.pos() - begin));
  pos_ += scan.pos();
  return true;
}

boost::json::string decode_string(std::string_view quoted) {
  boost::json::value v = json::parse_value(quoted);
  if (!v.is_string()) throw json::JsonError("expected a string");
  return std::move(v.as_string());
}

}  // namespace quorvanta::json
