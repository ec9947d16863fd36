#pragma once
// A command's argument text {"request": {...}} read without building the tree of its one large
// member (the rows of an import, the text of a write): the rest is parsed as usual, the member
// is read where it stands, a row at a time.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "utils/json/error.hpp"

namespace quorvanta::json {

// What the large member must be for the text to be read this way.
enum class MemberShape : bool { Rows, String };  // an array of arrays; a string

struct RequestText {
  boost::json::value args;  // the argument object, the member's value replaced by a placeholder
  std::string_view member;  // the member's JSON text as it stands in the argument text
};

// The arguments with request.<key> set aside (replaced by `placeholder`, a JSON text), or
// nothing when the text is not plainly of that shape: no such member or not of `shape`, text
// that is no JSON where it was scanned. The caller then reads the text as a whole, which gives
// the answers and errors of any other command. A key given twice in the arguments or in the
// request throws DuplicateKey: a whole parse would keep one of the two silently.
std::optional<RequestText> split_request(std::string_view text, std::string_view key,
                                         MemberShape shape, std::string_view placeholder);

// A key given twice; what() is the record reader's "duplicate field `{}`", key() the key and
// in() the argument it was found in ("request", or empty for the arguments themselves).
class DuplicateKey : public JsonError {
 public:
  DuplicateKey(std::string key, std::string in);
  const std::string& key() const { return key_; }
  const std::string& in() const { return in_; }

 private:
  std::string key_;
  std::string in_;
};

// A cell of a row read from the text: a string's value, or any other value.
struct Cell {
  std::string_view string;                    // the value of a string
  const boost::json::value* value = nullptr;  // anything but a string
  bool is_string() const { return value == nullptr; }

  // The cell of a value already parsed: a string viewed where it stands, any other value as is.
  static Cell of(const boost::json::value& v) {
    Cell cell;
    if (v.is_string())
      cell.string = v.get_string();
    else
      cell.value = &v;
    return cell;
  }
};

// The rows of an array's JSON text (as split_request gave it for MemberShape::Rows), each read
// with the channel's own grammar when it is reached: its strings viewed where they stand (or
// decoded when they hold escapes), its other values parsed one by one, no tree of the row.
class RowText {
 public:
  explicit RowText(std::string_view array) : s_(array) {}
  // The cells of the next row, valid until the next call; false after the last. Throws
  // JsonError for a row that is no JSON or no array.
  bool next(std::vector<Cell>& cells);

 private:
  std::string_view string_at(std::size_t& p);

  std::string_view s_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  // Room for the row's decoded strings and parsed values, kept from row to row; a deque keeps
  // what the cells point at in place while it grows.
  std::deque<std::string> decoded_;
  std::deque<boost::json::value> values_;
};

// The value of a JSON string's text (with its quotes), with the channel's own grammar. Throws
// json::JsonError.
boost::json::string decode_string(std::string_view quoted);

// The value of a JSON string's text (with its quotes), checked whole with the channel's own
// grammar and then decoded a piece at a time where it stands, so that a large text is never
// held twice.
class StringText {
 public:
  // Throws JsonError when `quoted` is not exactly one JSON string.
  explicit StringText(std::string_view quoted);

  // Appends the value of the next `bytes` bytes of the text, or a little more so as not to cut
  // an escape; false when nothing was left.
  bool next(std::string& out, std::size_t bytes);
  // Appends the rest of the value.
  void rest(std::string& out);
  // Bytes of the text (between the quotes) not yet decoded.
  std::size_t left() const { return s_.size() - pos_; }

 private:
  std::string_view s_;  // between the quotes
  std::size_t pos_ = 0;
};

}  // namespace quorvanta::json
