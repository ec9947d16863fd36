#pragma once
// A command's argument text {"request": {...}} read without building the tree of its one large
// member (the rows of an import, the text of a write): the rest is parsed as usual, the member
// is read where it stands, a row at a time.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace quorvanta::json {

// What the large member must be for the text to be read this way.
enum class MemberShape : bool { Rows, String };  // an array of arrays; a string

struct RequestText {
  boost::json::value args;  // the argument object, the member's value replaced by a placeholder
  std::string_view member;  // the member's JSON text as it stands in the argument text
};

// The arguments with request.<key> set aside (replaced by `placeholder`, a JSON text), or
// nothing when the text is not plainly of that shape: no such member or not of `shape`, a key
// given twice, text that is no JSON where it was scanned. The caller then reads the text as a
// whole, which gives the answers and errors of any other command.
std::optional<RequestText> split_request(std::string_view text, std::string_view key,
                                         MemberShape shape, std::string_view placeholder);

// The rows of an array's JSON text (as split_request gave it for MemberShape::Rows), each parsed
// with the channel's own grammar when it is reached.
class RowText {
 public:
  explicit RowText(std::string_view array) : s_(array) {}
  // The next row; false after the last. Throws JsonError for a row that is no JSON.
  bool next(boost::json::value& row);

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// The value of a JSON string's text (with its quotes), with the channel's own grammar. Throws
// json::JsonError.
boost::json::string decode_string(std::string_view quoted);

}  // namespace quorvanta::json
