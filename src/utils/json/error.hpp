#pragma once
// The one error type of the JSON layer: a reader or writer message, complete with its place.

#include <stdexcept>
#include <string>

namespace quorvanta::json {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvanta::json
