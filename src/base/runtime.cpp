#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quorvanta::base {

namespace asio = boost::asio;

namespace {

// Threads start when tasks wait and none is free, up to the limit, and end after a spell
// without work; an idle process holds none.
class BlockingPool {
 public:
  BlockingPool(unsigned limit, std::chrono::milliseconds idle_time)
      : limit_(std::max(1u, limit)), idle_time_(idle_time) {}
  ~BlockingPool() { join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> fn) {
    std::vector<std::thread> finished;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // after shutdown nothing runs any more
      finished.swap(finished_);
      queue_.push_back(std::move(fn));
      if (idle_ >= queue_.size() || workers_.size() >= limit_) {
        wake = true;
      } else {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
          // The task waits for a thread that is already running.
          if (workers_.empty()) {
            queue_.pop_back();
            throw;
          }
          std::fprintf(stderr, "无法创建新的工作线程: %s\n", e.what());
        }
      }
    }
    // Woken after the lock is let go, the thread does not wait for it again at once.
    if (wake) work_.notify_one();
    for (auto& t : finished) t.join();
  }

  // Runs every task already queued, then ends every thread.
  void join() {
    std::vector<std::thread> all;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      work_.notify_all();
      for (auto& t : workers_) all.push_back(std::move(t));
      workers_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

  unsigned threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(workers_.size());
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) return;
        ++idle_;
        const bool woken =
            work_.wait_for(lock, idle_time_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) {
          retire();
          return;
        }
        continue;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "后台任务抛出未处理的异常: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "后台任务抛出未处理的异常\n");
      }
      fn = nullptr;  // what the task holds goes before the thread waits again
      lock.lock();
    }
  }

  // The calling thread hands its own handle over to be joined by whoever posts or joins next.
  void retire() {
    if (stopping_) return;  // join took the handle already
    const auto self = std::this_thread::get_id();
    const auto it = std::find_if(workers_.begin(), workers_.end(),
                                 [self](const std::thread& t) { return t.get_id() == self; });
    if (it == workers_.end()) return;
    finished_.push_back(std::move(*it));
    workers_.erase(it);
  }

  const unsigned limit_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> finished_;  // ended for want of work, not yet joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct LoopEnd::State {
  explicit State(std::stop_token s) : stop(std::move(s)), on_stop(stop, Wake{this}) {}

  // Wakes the waiters when stop is requested.
  struct Wake {
    State* state;
    void operator()() const {
      { std::lock_guard lock(state->mutex); }
      state->changed.notify_all();
    }
  };

  std::stop_token stop;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool running = false;
  std::atomic<bool> runtime_down{false};  // read by the chain without the mutex
  std::thread::id runner;
  std::stop_callback<Wake> on_stop;  // last: it may run at once, with the rest in place

  bool over() const { return runtime_down || stop.stop_requested(); }

  // False once the loop is over: the tick is not run and the chain ends.
  bool enter() {
    std::lock_guard lock(mutex);
    if (over()) return false;
    running = true;
    runner = std::this_thread::get_id();
    return true;
  }

  void leave() {
    {
      std::lock_guard lock(mutex);
      running = false;
      runner = {};
    }
    changed.notify_all();
  }

  void shut_down() {
    {
      std::lock_guard lock(mutex);
      runtime_down = true;
    }
    changed.notify_all();
  }
};

void LoopEnd::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (state_->running && state_->runner == std::this_thread::get_id()) return;
  state_->changed.wait(lock, [&] { return !state_->running && state_->over(); });
}

bool LoopEnd::ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->running && state_->over();
}

namespace {

// The timer chain of one loop; it lives in its own handlers and goes with the io_context.
struct Chain : std::enable_shared_from_this<Chain> {
  Chain(Runtime& rt, std::shared_ptr<LoopEnd::State> s, std::chrono::milliseconds every,
        std::function<void()> f)
      : runtime(rt),
        state(std::move(s)),
        interval(every),
        fn(std::move(f)),
        strand(asio::make_strand(rt.io())),
        timer(strand),
        deadline(std::chrono::steady_clock::now()) {}

  Runtime& runtime;
  ManualClock* clock = nullptr;  // when the runtime is driven by one; it calls the ticks
  std::shared_ptr<LoopEnd::State> state;
  std::chrono::milliseconds interval;
  std::function<void()> fn;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;

  // On the strand, or within the clock's advance().
  void arm() {
    if (state->over()) return;
    if (clock) {
      clock->at(deadline, [self = shared_from_this()] {
        if (self->state->over()) return;
        self->deadline += self->interval;
        if (!self->state->enter()) return;
        self->fn();
        self->state->leave();
        self->arm();
      });
      return;
    }
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->state->over()) return;
      self->deadline += self->interval;
      self->runtime.spawn_blocking([self] {
        if (!self->state->enter()) return;
        self->fn();
        self->state->leave();
        asio::post(self->strand, [self] { self->arm(); });
      });
    });
  }
};

}  // namespace

namespace {

// An io_context whose services can be shut down before it is destroyed (see Lanes).
class LaneContext : public boost::asio::io_context {
 public:
  using boost::asio::execution_context::shutdown;
  using boost::asio::io_context::io_context;
};

// One io_context and the one thread that runs it. The concurrency hint of one lets the
// io_context keep handlers posted from its own thread to itself instead of waking another
// thread for each.
struct Lane {
  LaneContext io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

// The lanes, shut down together before any of them is destroyed. What lives on one lane may
// hold a strand or a socket of another (the channel's state keeps a strand of the first lane,
// its sessions live on the others), and a handler left queued on one lane may release it. Shutting
// down every lane first destroys those handlers while the services of all the lanes still exist.
struct Lanes : std::vector<std::unique_ptr<Lane>> {
  Lanes() = default;
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  ~Lanes() {
    for (auto& lane : *this) lane->io.shutdown();
  }
};

}  // namespace

struct Runtime::Impl {
  Lanes lanes;  // declared first: it goes after the pool
  std::atomic<std::size_t> next_lane{0};
  BlockingPool pool;
  std::mutex mutex;
  bool stopped = false;
  bool finished = false;  // the at_shutdown functions have run
  std::vector<std::function<void()>> at_shutdown;
  std::vector<std::weak_ptr<LoopEnd::State>> loops;
  std::shared_ptr<ManualClock> clock;  // set by drive_by, before the loops that follow it

  Impl(unsigned blocking, std::chrono::milliseconds idle_time) : pool(blocking, idle_time) {}
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads,
                 std::chrono::milliseconds idle_time)
    : impl_(std::make_unique<Impl>(blocking_threads, idle_time)) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (io_threads == 0) io_threads = std::min(kDefaultIoThreads, cores);
  for (unsigned i = 0; i < io_threads; ++i) impl_->lanes.push_back(std::make_unique<Lane>());
  for (auto& lane : impl_->lanes) lane->thread = std::thread([io = &lane->io] { io->run(); });
}

Runtime::~Runtime() {
  shutdown();
}

boost::asio::io_context& Runtime::io() {
  return impl_->lanes.front()->io;
}

boost::asio::io_context& Runtime::connection_io() {
  const auto n = impl_->next_lane.fetch_add(1, std::memory_order_relaxed);
  return impl_->lanes[n % impl_->lanes.size()]->io;
}

bool Runtime::on_io_thread() const {
  return std::any_of(impl_->lanes.begin(), impl_->lanes.end(), [](const auto& lane) {
    return lane->io.get_executor().running_in_this_thread();
  });
}

unsigned Runtime::io_threads() const {
  return static_cast<unsigned>(impl_->lanes.size());
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  impl_->pool.post(std::move(fn));
}

unsigned Runtime::blocking_threads() const {
  return impl_->pool.threads();
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (const auto clock = driving_clock()) {
    clock->at(clock->now() + delay, [impl = impl_.get(), fn = std::move(fn)] {
      {
        std::lock_guard lock(impl->mutex);
        if (impl->stopped) return;
      }
      fn();
    });
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(io(), delay);
  timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
    if (!ec) impl_->pool.post(std::move(fn));
  });
}

LoopEnd Runtime::every(std::chrono::milliseconds interval, std::stop_token stop,
                       std::function<void()> fn) {
  auto state = std::make_shared<LoopEnd::State>(std::move(stop));
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) {
      state->runtime_down = true;
      return LoopEnd(state);
    }
    std::erase_if(impl_->loops, [](const auto& w) { return w.expired(); });
    impl_->loops.push_back(state);
  }
  auto chain = std::make_shared<Chain>(*this, state, interval, std::move(fn));
  if (const auto clock = driving_clock()) {
    chain->clock = clock.get();
    chain->deadline = clock->now();
    chain->arm();
    return LoopEnd(std::move(state));
  }
  asio::post(chain->strand, [chain] { chain->arm(); });
  return LoopEnd(std::move(state));
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  for (auto& lane : impl_->lanes) {
    lane->guard.reset();
    lane->io.stop();
  }
  for (auto& lane : impl_->lanes) lane->thread.join();
  impl_->pool.join();
  std::vector<std::weak_ptr<LoopEnd::State>> loops;
  {
    std::lock_guard lock(impl_->mutex);
    loops.swap(impl_->loops);
  }
  for (const auto& w : loops)
    if (auto state = w.lock()) state->shut_down();
  for (;;) {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(impl_->mutex);
      hooks.swap(impl_->at_shutdown);
      if (hooks.empty()) {
        impl_->finished = true;
        return;
      }
    }
    for (auto& fn : hooks) fn();
  }
}

void Runtime::at_shutdown(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->finished) {
      impl_->at_shutdown.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::shared_ptr<ManualClock> Runtime::driving_clock() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clock;
}

void Runtime::drive_by(std::shared_ptr<ManualClock> clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = std::move(clock);
}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::at(time_point when, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  due_.emplace(when, std::move(fn));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::unique_lock lock(mutex_);
  now_ += by;
  while (!due_.empty() && due_.begin()->first <= now_) {
    auto fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace quorvanta::base
