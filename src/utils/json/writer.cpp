#include "utils/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/value.hpp>

namespace quorvanta::json {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Shortest digits in scientific form, then laid out as decimal or exponent notation.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  digits.push_back(s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  int length = static_cast<int>(digits.size());
  int point = exp10 + 1;  // position of the decimal point after the first `point` digits
  if (negative) out.push_back('-');
  if (digits == "0") {
    out.append("0.0");
    return;
  }
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - length), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(point - 1));
  }
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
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
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
  if (pretty_) newline_indent();
  append_escaped(out_, name);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void Writer::int64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uint64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_escaped(out_, v);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); break;
    case boost::json::kind::bool_: boolean(v.get_bool()); break;
    case boost::json::kind::int64: int64(v.get_int64()); break;
    case boost::json::kind::uint64: uint64(v.get_uint64()); break;
    case boost::json::kind::double_: number(v.get_double()); break;
    case boost::json::kind::string: string(v.get_string()); break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item);
      end_array();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return a->key() < b->key();  // byte order: string_view compares as unsigned char
      });
      begin_object();
      for (const auto* kv : members) {
        key(kv->key());
        value(kv->value());
      }
      end_object();
      break;
    }
  }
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
