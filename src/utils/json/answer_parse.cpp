/*
 * Turns one complete JSON text into a boost::json::value in a single pass. parse_answer runs
 * Boost.JSON's event parser over the text, and AnswerHandler pushes what each event reports on a
 * value stack, where the end of an array or object folds its entries into one value. Number text
 * that arrives in parts is gathered until the event that completes the number, which also clears
 * it for the next one. The stack gets its storage before parsing and gives up the root value only
 * after a parse without error.
 */
#include "utils/json/answer_parse.hpp"

#include <cstdint>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "utils/json/error.hpp"
#include "utils/json/number.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the value as Boost.JSON's parser does, except for the integer -0 and for the doubles,
// which are read from their text by read_number (Boost's own conversion is not always the
// nearest double).
class AnswerHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // The buffer is working memory for the stack, borrowed and not owned, so it must outlive the
  // handler. The storage of the resulting values is set apart from it, by stack.reset.
  AnswerHandler(unsigned char* buffer, std::size_t size)
      : stack(boost::json::storage_ptr(), buffer, size) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  // For {"a":1,"b":2} n is 2: push_object takes the last two key and value pairs off the stack and
  // leaves one object in their place.
  bool on_object_end(std::size_t n, error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  // Here s is only the last piece of the key; push_key joins it to the characters on_key_part has
  // pushed before.
  bool on_key(string_view s, std::size_t, error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  // A number split over several parts: the first part carries its sign.
  bool on_number_part(string_view s, error_code&) {
    if (!in_number_) {
      in_number_ = true;
      negative_ = !s.empty() && s.front() == '-';
    }
    parts_.part(s);
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    // After a split, s is just the tail: "-" then "0" arrives with s = "0", so the sign must come
    // from negative_.
    const bool negative = in_number_ ? negative_ : !s.empty() && s.front() == '-';
    in_number_ = false;
    parts_.done();
    if (i == 0 && negative)
      stack.push_double(-0.0);
    else
      stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    in_number_ = false;
    parts_.done();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double, string_view s, error_code&) {
    in_number_ = false;
    // The text must be used before done(), since whole() may return a view into the string that
    // done() clears.
    stack.push_double(number_value(parts_.whole({s.data(), s.size()})));
    parts_.done();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  boost::json::value_stack stack;

 private:
  // True from a number's first part to the event that completes it; negative_ has meaning only in
  // between.
  bool in_number_ = false;
  bool negative_ = false;
  NumberParts parts_;
};

}  // namespace

boost::json::value parse_answer(std::string_view text, boost::json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  // The parser borrows the buffer, so it is declared after it and destroyed first.
  boost::json::basic_parser<AnswerHandler> parser(options, buffer, sizeof buffer);
  // Must precede write_some: the values are allocated from this storage as they are pushed.
  parser.handler().stack.reset(std::move(storage));
  error_code ec;
  // The false says that no more text follows, so a text that breaks off, such as "[1,", is an
  // error and not a pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one value and its white space: "1 2" leaves used at 2 of 3. An error
  // already set is kept.
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) throw JsonError(ec.message());
  return parser.handler().stack.release();
}

}  // namespace quorvanta::json
