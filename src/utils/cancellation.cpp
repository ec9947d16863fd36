/*
 * Keeps each thread's cancellation token in a thread-local variable that CancelScope swaps and the
 * query functions read, so nested scopes must end in reverse order.
 */
#include "utils/cancellation.hpp"

#include <utility>

namespace quorvanta::utils {
namespace {

thread_local CancelToken current;

}  // namespace

CancelToken current_cancellation() {
  return current;
}

bool cancellation_requested() {
  return current.stop_requested();
}

void throw_if_cancelled() {
  if (current.stop_requested()) throw Cancelled();
}

CancelScope::CancelScope(CancelToken token) : previous_(std::exchange(current, std::move(token))) {}

CancelScope::~CancelScope() {
  current = std::move(previous_);
}

}  // namespace quorvanta::utils
