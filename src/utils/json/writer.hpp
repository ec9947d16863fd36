#pragma once
// The exact JSON writer: compact or pretty (two-space indent, ": "), strings escaped as the
// system's files expect, doubles in shortest round-trip form ("25.0", null for NaN and infinity).
// Records write their members in declaration order; free JSON values are written with their
// object keys in ascending byte order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quorvanta::json {

class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(Style style = Style::Compact) : pretty_(style == Style::Pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  // A free value, object keys sorted by bytes.
  void value(const boost::json::value& v);
  // A free object, as value() writes it, without making it a value first.
  void object(const boost::json::object& o);
  // Text that is already one complete JSON value.
  void raw(std::string_view json);
  // The place of the next value readied (its comma) and the buffer handed over, for a writer
  // that appends one complete compact JSON value to it itself.
  std::string& begin_raw_value();
  bool pretty() const { return pretty_; }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }
  std::string& buffer() { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it already holds a member.
  std::vector<bool> stack_;
};

// Appends the JSON string form of text (quotes included).
void append_escaped(std::string& out, std::string_view text);
// Appends the shortest round-trip form of a finite double, with ".0" for whole values.
void append_double(std::string& out, double v);

// A free value as text.
std::string write_value(const boost::json::value& v);
std::string write_value_pretty(const boost::json::value& v);

}  // namespace quorvanta::json
