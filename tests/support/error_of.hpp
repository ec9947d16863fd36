#pragma once
// What a call throws, as the text a person would read: tests compare error messages through it.

#include <exception>
#include <string>
#include <utility>

namespace quorvanta::test_support {

// The message of the exception of type E (any std::exception unless named) that `call` throws,
// or "(no error)" when it returns, so that an expected message never matches a call that went
// through.
template <class E = std::exception, class F>
std::string error_of(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace quorvanta::test_support
