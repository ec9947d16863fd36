#pragma once
// The failure of an export, a database's summary or a canned table query.

#include <stdexcept>

namespace quorvanta::services {

// what() is the whole text the user sees.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvanta::services
