#include "utils/json/writer.hpp"
#include "utils/memory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#ifdef __linux__
#endif

namespace quorvanta::json {

namespace {

// Bytes a string must escape: the quote, the backslash and the control characters.
constexpr auto kEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Whether any of the 8 bytes at p is a quote, a backslash or a control character.
inline bool block_needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// Whether any of the bytes of text from `from` on, under 8 of them at its end, needs an escape:
// a text of 8 bytes or more has its last 8 looked at (those before `from` need none).
inline bool tail_needs_escape(std::string_view text, std::size_t from) {
  if (from == text.size()) return false;
  if (text.size() >= 8) return block_needs_escape(text.data() + text.size() - 8);
  bool any = false;
  for (std::size_t i = from; i < text.size(); ++i)
    any |= kEscape[static_cast<unsigned char>(text[i])];
  return any;
}

// Growth of the output. Past 1 MiB it grows eightfold (by at most 64 MiB) rather than twofold,
// and from 8 MiB on each new buffer is advised to use huge pages before anything is copied
// into it: first touching fresh memory page by page is what dominates writing a large answer
// (advice only; the kernel may ignore it).
constexpr std::size_t kMiB = std::size_t{1} << 20;

[[gnu::noinline]] void grow(std::string& out, std::size_t n) {
  std::size_t cap = out.capacity();
  std::size_t next = cap >= kMiB ? std::min(cap * 8, cap + 64 * kMiB) : cap * 2;
  std::size_t want = std::max(out.size() + n, next);
  if (want < 8 * kMiB) {
    out.reserve(want);
    return;
  }
  std::string bigger;
  bigger.reserve(want);
  utils::advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.append(out);
  out.swap(bigger);
}

inline void make_room(std::string& out, std::size_t n) {
  if (out.capacity() - out.size() < n) grow(out, n);
}

// Writes the shortest round-trip form of a finite double into buf (32 bytes); returns its end.
// The digits come from the Dragonbox of libfmt (fmt::detail, shortest and nearest with ties to
// even: the same digits as std::to_chars, about three times fewer instructions) and are laid
// out in place: decimal notation while the point falls within 16 digits left or 4 zeros right
// of them, exponent notation otherwise.
char* format_double(char* buf, double v) {
  char* d = buf;
  if (std::signbit(v)) *d++ = '-';
  if (v == 0) {
    std::memcpy(d, "0.0", 3);
    return d + 3;
  }
  auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  char* e = std::to_chars(d, buf + 32, decimal.significand).ptr;
  int length = static_cast<int>(e - d);
  int point = length + decimal.exponent;  // the decimal point comes after the first `point` digits
  // Moves the digits from `at` on `by` places to the right.
  auto shift = [&e](char* at, int by) {
    for (auto n = e - at; n > 0; --n) at[n - 1 + by] = at[n - 1];
    e += by;
  };
  if (point > 0 && point <= 16) {
    if (length <= point) {
      for (int i = length; i < point; ++i) *e++ = '0';
      *e++ = '.';
      *e++ = '0';
    } else {
      shift(d + point, 1);
      d[point] = '.';
    }
  } else if (point > -5 && point <= 0) {
    shift(d, 2 - point);
    d[0] = '0';
    d[1] = '.';
    for (int i = 0; i < -point; ++i) d[2 + i] = '0';
  } else {
    if (length > 1) {
      shift(d + 1, 1);
      d[1] = '.';
    }
    *e++ = 'e';
    e = std::to_chars(e, buf + 32, point - 1).ptr;
  }
  return e;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i + 8 <= n && !block_needs_escape(data + i)) i += 8;
  // Most texts (names, ids) hold nothing to escape: one copy, no byte looked at twice.
  if (n - i < 8 && !tail_needs_escape(text, i)) {
    out.push_back('"');
    out.append(data, n);
    out.push_back('"');
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  while (i < n) {
    while (i + 8 <= n && !block_needs_escape(data + i)) i += 8;
    for (std::size_t stop = std::min(n, i + 8); i < stop; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (!kEscape[c]) continue;
      out.append(data + run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\b':
          out.append("\\b", 2);
          break;
        case '\f':
          out.append("\\f", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        }
      }
    }
  }
  out.append(data + run, n - run);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char buf[32];
  out.append(buf, static_cast<std::size_t>(format_double(buf, v) - buf));
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

inline void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto top = stack_.end();
  --top;
  if (*top)
    out_.push_back(',');
  else
    *top = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  make_room(out_, 2);
  before_value();
  out_.push_back('{');
  stack_.push_back(false);
}

void Writer::end_object() {
  bool had = stack_.back();
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  make_room(out_, 2);
  before_value();
  out_.push_back('[');
  stack_.push_back(false);
}

void Writer::end_array() {
  bool had = stack_.back();
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  make_room(out_, name.size() + 4);
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
  if (pretty_) newline_indent();
  append_escaped(out_, name);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void Writer::null() {
  make_room(out_, 5);
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool v) {
  make_room(out_, 6);
  before_value();
  if (v)
    out_.append("true", 4);
  else
    out_.append("false", 5);
}

void Writer::int64(std::int64_t v) {
  make_room(out_, 24);
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::uint64(std::uint64_t v) {
  make_room(out_, 24);
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::number(double v) {
  make_room(out_, 33);
  before_value();
  append_double(out_, v);
}

void Writer::string(std::string_view v) {
  make_room(out_, v.size() + 3);
  before_value();
  append_escaped(out_, v);
}

void Writer::raw(std::string_view json) {
  make_room(out_, json.size() + 1);
  before_value();
  out_.append(json);
}

std::string& Writer::begin_raw_value() {
  before_value();
  return out_;
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      int64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      uint64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item);
      end_array();
      break;
    case boost::json::kind::object:
      object(v.get_object());
      break;
  }
}

void Writer::object(const boost::json::object& obj) {
  // The members in key order; a small object (a tree node's facts) sorts on the stack.
  constexpr std::size_t kSmall = 16;
  const boost::json::key_value_pair* small[kSmall];
  std::vector<const boost::json::key_value_pair*> large;
  const boost::json::key_value_pair** members = small;
  if (obj.size() > kSmall) {
    large.resize(obj.size());
    members = large.data();
  }
  std::size_t n = 0;
  for (const auto& kv : obj) members[n++] = &kv;
  std::sort(members, members + n, [](auto* a, auto* b) {
    return a->key() < b->key();  // byte order: string_view compares as unsigned char
  });
  begin_object();
  for (std::size_t i = 0; i < n; ++i) {
    key(members[i]->key());
    value(members[i]->value());
  }
  end_object();
}

std::string write_value(const boost::json::value& v) {
  Writer w;
  w.value(v);
  return std::move(w).str();
}

std::string write_value_pretty(const boost::json::value& v) {
  Writer w(Writer::Style::Pretty);
  w.value(v);
  return std::move(w).str();
}

}  // namespace quorvanta::json
