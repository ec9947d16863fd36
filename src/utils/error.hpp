#pragma once
// The one error type with a cause: what() is the message shown to people, cause() the text of
// the error under it (empty when there is none) for logs and for callers that show both.

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvanta::utils {

template <typename Base = std::runtime_error>
class CausedError : public Base {
 public:
  explicit CausedError(const std::string& message, std::string cause = {})
      : Base(message), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

}  // namespace quorvanta::utils
