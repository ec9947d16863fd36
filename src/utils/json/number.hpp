#pragma once
// The one conversion of a decimal number's text to a double, used wherever the core reads a
// number that a server, a file or the interface wrote: the double nearest to the value the text
// denotes (ties to even), so that a number written in its shortest round-trip form reads back
// as the same double.

#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::json {

struct NumberReading {
  double value = 0;
  bool overflow = false;   // the magnitude is beyond the largest double: `value` is an infinity
  bool underflow = false;  // below half the smallest subnormal: `value` is zero of the text's sign
};

// `text`: an optional "-", digits with an optional point and fraction (the JSON grammar, and
// also "1." and ".5"), and an optional exponent. Nothing when the text is not wholly such a
// number.
std::optional<NumberReading> read_number(std::string_view text);

// The text of a number that a streaming parser hands over in parts before its last one.
class NumberParts {
 public:
  void part(std::string_view s) { text_.append(s.data(), s.size()); }
  // The whole text given the last part; valid until the next call.
  std::string_view whole(std::string_view last) {
    if (text_.empty()) return last;
    text_.append(last.data(), last.size());
    return text_;
  }
  // Forgets the parts of the number just read.
  void done() { text_.clear(); }

 private:
  std::string text_;
};

// The double of a number's text that a parser has already checked, infinite past the largest.
double number_value(std::string_view text);

// A 32-bit float as the double nearest its shortest text that reads back as the same float
// (0.1f gives 0.1, not 0.10000000149011612), so that every later writer shows the float's own
// digits. NaN and the infinities stay as they are, the sign of zero too.
double float32_value(float v);

}  // namespace quorvanta::json
