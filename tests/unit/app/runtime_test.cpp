/*
 * Checks how the runtime's blocking pool grows, shrinks and shuts down. Tasks are held inside a
 * Gate, so the number running at once is known rather than left to timing, and the rest stay
 * queued until the gate opens. Counts that change on other threads are polled with wait_until.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "unit/utils/wait_until.hpp"

namespace quorvanta::base {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// Linux keeps one entry per thread in this directory, so this counts every thread of the process,
// not just the runtime's.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Tasks that stay inside until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  // Highest number of tasks inside at the same time; it is not lowered when they leave.
  int most = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    changed.notify_all();
    // Once open, the gate stays open, so tasks that arrive after the release pass without waiting.
    changed.wait(lock, [this] { return open; });
    --inside;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int now() {
    std::lock_guard lock(mutex);
    return inside;
  }
};

TEST(BlockingPool, StartsThreadsOnDemandUpToItsLimitAndLetsIdleOnesGo) {
  // Taken before the runtime exists, so that its threads can be told from those already running.
  const std::size_t before = process_threads();
  Runtime runtime(2, 4, 100ms);
  // Only the io threads: the pool has none until work comes.
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  EXPECT_EQ(process_threads(), before + 2);

  Gate gate;
  constexpr int kTasks = 12;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    // A promise cannot be copied; sharing it keeps the closure copyable and the promise alive
    // until the task has run.
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    runtime.spawn_blocking([&gate, promise] {
      gate.pass();
      promise->set_value();
    });
  }
  // Four of the twelve tasks fill the pool and the other eight wait in the queue.
  ASSERT_TRUE(wait_until([&] { return gate.now() == 4; }));
  EXPECT_EQ(runtime.blocking_threads(), 4u);
  gate.release();
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // Read after all twelve have finished, so it also covers the eight that ran after the release.
  EXPECT_EQ(gate.most, 4);

  // Idle threads end; new work starts a thread again.
  ASSERT_TRUE(wait_until([&] { return runtime.blocking_threads() == 0; }));
  // The pool's own count can reach zero a little before the system has removed the threads, so
  // this is polled too.
  EXPECT_TRUE(wait_until([&] { return process_threads() == before + 2; }));
  std::promise<void> again;
  runtime.spawn_blocking([&again] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
}

TEST(BlockingPool, ShutdownRunsWhatIsQueuedAndNothingAfter) {
  std::atomic<int> ran{0};
  Runtime runtime(1, 2, 10s);
  Gate gate;
  runtime.spawn_blocking([&] { gate.pass(); });
  runtime.spawn_blocking([&] { gate.pass(); });
  // Both pool threads are now held, so whatever is spawned next must queue.
  ASSERT_TRUE(wait_until([&] { return gate.now() == 2; }));
  // A failing task neither ends the process nor keeps the queue from running.
  runtime.spawn_blocking([] { throw std::runtime_error("task failed"); });
  for (int i = 0; i < 5; ++i) runtime.spawn_blocking([&] { ++ran; });
  // Shutdown waits for the held tasks, so the gate has to be opened from another thread.
  std::thread opener([&] {
    std::this_thread::yield();
    gate.release();
  });
  runtime.shutdown();
  opener.join();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  // After shutdown new work is dropped without an error, and the count stays at 5.
  runtime.spawn_blocking([&] { ++ran; });
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace quorvanta::base
