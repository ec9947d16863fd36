#pragma once
// Parsing of server answers at the speed of Boost.JSON's own parser: no record rules, a repeated
// key keeps the later value, and the integer text -0 is read as the double -0.0 so that its sign
// survives (Boost.JSON alone reads it as the integer 0).

#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace quorvanta::json {

// One JSON value surrounded by optional white space, nested at most kMaxDepth deep, its values
// allocated from `storage`. Throws JsonError with the parser's message.
boost::json::value parse_answer(std::string_view text, boost::json::storage_ptr storage = {});

}  // namespace quorvanta::json
