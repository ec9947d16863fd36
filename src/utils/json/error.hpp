#pragma once
// The one error type of the JSON layer: a reader or writer message, complete with its place.

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvanta::json {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key given twice in one object of a text that must not repeat keys; what() names the key and
// its place.
class RepeatedKey : public JsonError {
 public:
  RepeatedKey(std::string key, const std::string& where)
      : JsonError("duplicate key `" + key + "`" + where), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace quorvanta::json
