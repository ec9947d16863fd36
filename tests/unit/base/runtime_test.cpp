// The runtime's io lanes, its periodic loops (repetition, stop and wait, a stop from within a
// tick, and the end of every loop at shutdown) and its pool for blocking work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "unit/utils/wait_until.hpp"

namespace quorvanta::base {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The thread that runs a handler posted to the io_context.
std::thread::id runs_on(boost::asio::io_context& io) {
  std::promise<std::thread::id> ran;
  boost::asio::post(io, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(RuntimeLanes, EachLaneIsOneThreadAndConnectionsTakeTheLanesInTurn) {
  std::thread([] {}).join();  // a sanitizer starts its own thread with the process's second
  const std::size_t before = process_threads();
  Runtime runtime(3, 4);
  EXPECT_EQ(runtime.io_threads(), 3u);
  EXPECT_EQ(process_threads(), before + 3);
  EXPECT_FALSE(runtime.on_io_thread());

  std::vector<boost::asio::io_context*> lanes;
  for (int i = 0; i < 6; ++i) lanes.push_back(&runtime.connection_io());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lanes[i], lanes[i + 3]);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    const auto first = runs_on(*lanes[i]);
    EXPECT_EQ(runs_on(*lanes[i]), first);  // everything posted to a lane runs on its one thread
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  EXPECT_TRUE(threads.contains(runs_on(runtime.io())));  // the runtime's own is one of them

  std::promise<bool> on_lane;
  boost::asio::post(*lanes[1], [&] { on_lane.set_value(runtime.on_io_thread()); });
  EXPECT_TRUE(on_lane.get_future().get());
  std::promise<bool> on_pool;
  runtime.spawn_blocking([&] { on_pool.set_value(runtime.on_io_thread()); });
  EXPECT_FALSE(on_pool.get_future().get());

  runtime.shutdown();
  EXPECT_TRUE(wait_until([&] { return process_threads() == before; }));
}

// A handler still queued on one lane at shutdown may own what holds a strand of the first lane
// (the channel's state and its sessions do): destroying it must find the first lane's services
// still there, whatever the order the lanes go in.
TEST(RuntimeLanes, AHandlerLeftOnOneLaneMayHoldAStrandOfAnother) {
  struct Holder {
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
  };
  std::optional<Runtime> runtime(std::in_place, 3u, 1u);
  auto holder = std::make_shared<Holder>(Holder{boost::asio::make_strand(runtime->io())});
  for (unsigned lane = 0; lane < runtime->io_threads(); ++lane) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime->connection_io(), 1h);
    timer->async_wait([holder, timer](const boost::system::error_code&) {});
  }
  holder.reset();
  runtime.reset();  // under ASan, a strand freed after its service is a heap-use-after-free
}

TEST(RuntimeLanes, AFewLanesByDefaultNotOnePerCore) {
  Runtime runtime;
  EXPECT_GE(runtime.io_threads(), 1u);
  EXPECT_LE(runtime.io_threads(), Runtime::kDefaultIoThreads);
}

TEST(RuntimeLoop, RepeatsWithoutOverlapUntilStopped) {
  Runtime runtime(2, 4);
  std::stop_source stop;
  std::atomic<int> ticks{0}, inside{0}, most_inside{0};
  auto end = runtime.every(1ms, stop.get_token(), [&] {
    int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);  // longer than the interval: the next tick must wait
    --inside;
    ++ticks;
  });
  ASSERT_TRUE(wait_until([&] { return ticks.load() >= 5; }));
  EXPECT_FALSE(end.ended());
  stop.request_stop();
  end.wait();
  EXPECT_TRUE(end.ended());
  const int after_stop = ticks.load();
  EXPECT_EQ(inside.load(), 0);
  EXPECT_EQ(most_inside.load(), 1);
  // Several of the old interval go by without a tick.
  std::stop_source probe;
  std::atomic<int> probe_ticks{0};
  auto probe_end = runtime.every(5ms, probe.get_token(), [&] { ++probe_ticks; });
  ASSERT_TRUE(wait_until([&] { return probe_ticks.load() >= 3; }));
  probe.request_stop();
  probe_end.wait();
  EXPECT_EQ(ticks.load(), after_stop);
}

// Driven by a clock the test moves, a loop ticks once at its start and once per interval that
// goes by, a missed stretch is caught up tick by tick, a delayed task runs when its time comes,
// and after the stop, or after shutdown, nothing runs however far the clock goes.
TEST(RuntimeLoop, AManualClockDecidesWhenTicksAndDelayedTasksRun) {
  Runtime runtime(1, 2);
  auto clock = std::make_shared<ManualClock>();
  runtime.drive_by(clock);
  std::stop_source stop;
  std::vector<std::chrono::milliseconds> ticks;
  const auto start = clock->now();
  auto end = runtime.every(100ms, stop.get_token(), [&] {
    ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start));
  });
  int delayed = 0;
  runtime.spawn_after(250ms, [&] { ++delayed; });
  EXPECT_TRUE(ticks.empty()) << "nothing runs before the clock is moved";
  clock->advance(0ms);
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{0ms}));
  clock->advance(99ms);
  EXPECT_EQ(ticks.size(), 1u);
  clock->advance(1ms);
  EXPECT_EQ(ticks.size(), 2u);
  EXPECT_EQ(delayed, 0);
  clock->advance(150ms);
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(ticks.back(), 250ms);
  // 350 ms at once: the ticks due at 300, 400, 500 and 600 ms run, each seeing the new time.
  clock->advance(350ms);
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{0ms, 100ms, 250ms, 600ms, 600ms, 600ms,
                                                           600ms}));
  stop.request_stop();
  end.wait();
  clock->advance(1000ms);
  EXPECT_EQ(ticks.size(), 7u);
  EXPECT_EQ(delayed, 1);

  std::stop_source again;
  int after = 0;
  auto second = runtime.every(10ms, again.get_token(), [&] { ++after; });
  runtime.spawn_after(10ms, [&] { ++delayed; });
  runtime.shutdown();
  clock->advance(1000ms);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(delayed, 1);
  EXPECT_TRUE(second.ended());
}

TEST(RuntimeLoop, WaitReturnsOnlyOnceTheRunningTickHasEnded) {
  Runtime runtime(1, 2);
  std::stop_source stop;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<int> ticks{0};
  auto end = runtime.every(1h, stop.get_token(), [&, released] {
    if (ticks++ == 0) entered.set_value();
    released.wait();
    finished = true;
  });
  entered.get_future().wait();
  stop.request_stop();
  std::promise<bool> finished_when_waited;
  std::thread waiter([&] {
    end.wait();
    finished_when_waited.set_value(finished.load());
  });
  release.set_value();
  waiter.join();
  EXPECT_TRUE(finished_when_waited.get_future().get());
  EXPECT_EQ(ticks.load(), 1);
}

TEST(RuntimeLoop, StopAndWaitFromWithinTheTick) {
  Runtime runtime(1, 2);
  std::stop_source stop;
  std::atomic<int> ticks{0};
  LoopEnd end;
  std::promise<void> started;
  auto started_future = started.get_future();
  std::promise<void> done;
  end = runtime.every(1ms, stop.get_token(), [&] {
    started_future.wait();  // `end` is assigned before the first tick looks at it
    ++ticks;
    stop.request_stop();
    end.wait();  // the loop's own tick: returns at once
    done.set_value();
  });
  started.set_value();
  done.get_future().wait();
  end.wait();
  EXPECT_TRUE(end.ended());
  EXPECT_EQ(ticks.load(), 1);
}

TEST(RuntimeLoop, ShutdownEndsEveryLoop) {
  auto runtime = std::make_unique<Runtime>(1, 2);
  std::stop_source never;
  std::atomic<int> ticks{0};
  auto end = runtime->every(1ms, never.get_token(), [&] { ++ticks; });
  ASSERT_TRUE(wait_until([&] { return ticks.load() > 0; }));
  runtime->shutdown();
  end.wait();  // no stop was requested: the shutdown ended the loop
  EXPECT_TRUE(end.ended());
  const int at_shutdown = ticks.load();
  auto late = runtime->every(1ms, never.get_token(), [&] { ++ticks; });
  EXPECT_TRUE(late.ended());
  runtime.reset();
  EXPECT_EQ(ticks.load(), at_shutdown);
  end.wait();  // the runtime is gone; the handle still answers
  EXPECT_TRUE(LoopEnd().ended());
}

// Tasks that stay inside until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    changed.notify_all();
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
  const std::size_t before = process_threads();
  Runtime runtime(2, 4, 100ms);
  // Only the io threads: the pool has none until work comes.
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  EXPECT_EQ(process_threads(), before + 2);

  Gate gate;
  constexpr int kTasks = 12;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    runtime.spawn_blocking([&gate, promise] {
      gate.pass();
      promise->set_value();
    });
  }
  ASSERT_TRUE(wait_until([&] { return gate.now() == 4; }));
  EXPECT_EQ(runtime.blocking_threads(), 4u);
  gate.release();
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gate.most, 4);

  // Idle threads end; new work starts a thread again.
  ASSERT_TRUE(wait_until([&] { return runtime.blocking_threads() == 0; }));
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
  ASSERT_TRUE(wait_until([&] { return gate.now() == 2; }));
  // A failing task neither ends the process nor keeps the queue from running.
  runtime.spawn_blocking([] { throw std::runtime_error("task failed"); });
  for (int i = 0; i < 5; ++i) runtime.spawn_blocking([&] { ++ran; });
  std::thread opener([&] {
    std::this_thread::yield();
    gate.release();
  });
  runtime.shutdown();
  opener.join();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  runtime.spawn_blocking([&] { ++ran; });
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace quorvanta::base
