#pragma once
// The one failure of the updater's operations: what() is the text the interface receives.

#include <stdexcept>

namespace quorvanta::updater {

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvanta::updater
