#pragma once
// The process's asynchronous runtime: a few io lanes (an io_context run by one thread each) for
// timers and sockets, and a blocking pool for command tasks and blocking I/O.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorvanta::base {

// Waits for the end of a loop started by Runtime::every.
class LoopEnd {
 public:
  LoopEnd() = default;
  // Blocks until the loop has ended: its stop was requested (or the runtime shut down) and no
  // tick of it runs any more; no tick starts after that. Returns at once on an empty handle
  // and within the loop's own tick, whose end is then the loop's end.
  void wait() const;
  bool ended() const;

  struct State;

 private:
  friend class Runtime;
  explicit LoopEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Time that a test moves by hand. A runtime driven by one (Runtime::drive_by) arms no timer for
// its loops and delayed tasks: each is due at a time of this clock and runs in the thread that
// calls advance(), earliest first, once the clock has reached its time. A test so sees a loop
// tick or a held-back task run exactly when it moves the clock past its time, and that nothing
// more happens by moving it further, without waiting on the machine.
class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const;
  // Moves the time forward by `by` and runs everything due by the new time, earliest first,
  // what those runs make due within it too. One thread at a time calls it.
  void advance(std::chrono::milliseconds by);
  // Runs fn within advance() once the time has reached `when`.
  void at(time_point when, std::function<void()> fn);

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::multimap<time_point, std::function<void()>> due_;  // same time: in the order given
};

class Runtime {
 public:
  // io_threads lanes, each an io_context of its own run by one thread (0: kDefaultIoThreads,
  // at most one per core). The blocking pool starts a thread when a task finds none free, up to
  // blocking_threads, and a thread ends after idle_time without a task.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 64,
                   std::chrono::milliseconds idle_time = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static constexpr unsigned kDefaultIoThreads = 4;

  // The first lane: timers, signals, background loops and listening sockets.
  boost::asio::io_context& io();
  // The lane for a newly accepted connection, the lanes in turn: a connection's reads, writes
  // and the handlers between them stay on one thread, with no hand-over between threads.
  boost::asio::io_context& connection_io();
  // True on one of the lanes' threads.
  bool on_io_thread() const;
  unsigned io_threads() const;

  // Runs fn on the blocking pool; after shutdown fn is dropped unrun. A task that throws is
  // reported on standard error and the pool goes on.
  void spawn_blocking(std::function<void()> fn);
  // Runs fn on the blocking pool once the delay has passed (a timer, no thread waits for it).
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // The threads the blocking pool holds now, busy or idle.
  unsigned blocking_threads() const;
  // Background work that repeats: a steady_timer chain on the io_context whose ticks run fn on
  // the blocking pool, the first at once. The next wait is armed only when a tick is done, so
  // ticks never overlap; deadlines advance by the interval from the previous one, so ticks
  // missed by a long one come at once until the loop has caught up. Once stop is requested no
  // tick starts, and the chain ends at its next wake-up; shutdown ends every loop. fn must not
  // throw: a loop's failures are its own to log.
  LoopEnd every(std::chrono::milliseconds interval, std::stop_token stop, std::function<void()> fn);
  // Stops the io threads and waits for the blocking pool's running tasks, then runs the
  // at_shutdown functions.
  void shutdown();
  // Runs fn during shutdown, once no io thread and no pool task runs any more (at once when the
  // runtime is already shut down): for what lives on the io_context and must end before it.
  void at_shutdown(std::function<void()> fn);
  // For tests: the loops and delayed tasks started from now on follow the clock instead of the
  // machine's time (see ManualClock); their work runs in the thread that advances it.
  void drive_by(std::shared_ptr<ManualClock> clock);

 private:
  std::shared_ptr<ManualClock> driving_clock() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanta::base
