#pragma once
// Waiting for work that runs on another thread or in another process: a bounded poll of the
// state the test needs. The limit is generous because a loaded machine may run the work late;
// a test that passes waits only as long as the work takes.

#include <algorithm>
#include <chrono>
#include <thread>

namespace quorvanta::test_support {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// True as soon as pred() holds; false when it still does not hold once the limit has passed.
template <typename Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause(50);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace quorvanta::test_support
