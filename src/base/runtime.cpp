#include "base/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quorvanta::base {

namespace asio = boost::asio;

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
  bool runtime_down = false;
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
  std::shared_ptr<LoopEnd::State> state;
  std::chrono::milliseconds interval;
  std::function<void()> fn;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;

  // On the strand.
  void arm() {
    if (state->over()) return;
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

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::mutex mutex;
  bool stopped = false;
  bool finished = false;  // the at_shutdown functions have run
  std::vector<std::function<void()>> at_shutdown;
  std::vector<std::weak_ptr<LoopEnd::State>> loops;

  explicit Impl(unsigned blocking) : pool(blocking) {}
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
  if (io_threads == 0) io_threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < io_threads; ++i)
    impl_->threads.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() {
  shutdown();
}

boost::asio::io_context& Runtime::io() {
  return impl_->io;
}
boost::asio::thread_pool& Runtime::blocking_pool() {
  return impl_->pool;
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  boost::asio::post(impl_->pool, std::move(fn));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->io, delay);
  timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
    if (!ec) boost::asio::post(impl_->pool, std::move(fn));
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
  asio::post(chain->strand, [chain] { chain->arm(); });
  return LoopEnd(std::move(state));
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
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

}  // namespace quorvanta::base
