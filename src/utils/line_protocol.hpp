#pragma once
// The one line-protocol writer of the core: builds a line from a measurement, tags, fields and a
// timestamp, escaping every name and value so that no text can add or move points, tags or
// fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::utils {

// A name or value that line protocol cannot carry; what() is the user's text.
class LineProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Measurement: comma and space get a backslash. Tag keys, tag values and field keys: comma,
// "=" and space. String field values: backslash and double quote; they keep their line feeds
// and carriage returns, as the server stores them. A CR or LF in a name or tag value, or a
// backslash at the end of one (it would escape the separator after it), is refused with
// LineProtocolError.
void append_escaped_measurement(std::string& out, std::string_view name);
void append_escaped_key(std::string& out, std::string_view key);
void append_escaped_string_field(std::string& out, std::string_view value);

// The shortest decimal text that reads back as the same double, never with an exponent
// (2.0 gives "2", 1e-7 gives "0.0000001"). Refuses NaN and infinities.
std::string float_text(double value);

// Whether the text reads as a decimal floating-point number: optional sign, digits with an
// optional point and fraction, an optional exponent, or inf, infinity and nan in any case.
bool is_float_text(std::string_view text);

// The number a text names, as every write path reads it.
struct FloatReading {
  double value = 0;
  bool overflow = false;   // the magnitude is beyond the largest double
  bool underflow = false;  // below the smallest double: `value` is zero of the text's sign
};
// Nothing when the text is not a decimal number by is_float_text.
std::optional<FloatReading> read_float_text(std::string_view text);

// Where the point that starts at `start` ends: the first line feed from there that is not
// inside a string field value; the text's size when there is none.
std::size_t point_end(std::string_view text, std::size_t start);

// The points of a text, as the server reads them: cut at the line feeds between points (see
// point_end), a carriage return before such a line feed removed, no point after a final one.
// Each comes with the number of its first line (from 1).
struct TextPoint {
  std::string_view text;
  std::size_t line = 0;
};
std::vector<TextPoint> split_points(std::string_view text);

// The data points of a line-protocol text: its points (see split_points) that are not blank.
std::size_t count_line_protocol_points(std::string_view lines);

// What the server refuses in one point (not blank, not a comment), in the user's words; nothing
// when it takes the point. The rules: a measurement; tags as key=value with neither empty and
// no key twice; at
// least one field; field keys and values not empty; a field value a float (digits with an
// optional sign, point and exponent), an integer with "i" within 64 bits, a string in double
// quotes, or a boolean (t, T, true, True, TRUE, f, F, false, False, FALSE); "time" as no tag or
// field key; an optional timestamp of whole nanoseconds within 64 bits and nothing after it.
std::optional<std::string> point_fault(std::string_view point);

// One line, built in order: measurement, tags, fields, timestamp. An empty tag value leaves
// the tag out (line protocol has no empty tag values).
class LineBuilder {
 public:
  explicit LineBuilder(std::string_view measurement);

  void tag(std::string_view key, std::string_view value);
  void field_float(std::string_view key, double value);
  // Text that passed is_float_text and names a finite number, written as it is; one below the
  // smallest double is written as zero. An overflowing text fails with "数值超出范围: {}".
  void field_float_text(std::string_view key, std::string_view text);
  void field_integer(std::string_view key, std::int64_t value);
  void field_unsigned(std::string_view key, std::uint64_t value);  // written as a float
  void field_bool(std::string_view key, bool value);
  void field_string(std::string_view key, std::string_view value);
  void timestamp(std::int64_t nanoseconds);

  bool has_fields() const { return fields_ > 0; }
  // The line; fails when it has no field.
  std::string finish() &&;
  // The line appended to `out`; fails (leaving `out` as it was) when it has no field.
  void append_to(std::string& out) const;
  // A new line of the same measurement, built in the room of the last one.
  void restart();

 private:
  void begin_field(std::string_view key);

  std::string head_;  // measurement and tags
  std::size_t measurement_size_ = 0;
  std::string fields_text_;
  std::size_t fields_ = 0;
  std::optional<std::int64_t> time_;
};

}  // namespace quorvanta::utils
