/*
 * Runs timers and sockets on io threads and hands work that may block to a separate pool. Shutdown
 * ends the io threads first, then the pool, then runs the registered functions, so these find
 * neither still working.
 */
#include "app/runtime.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quorvanta::app {

struct Runtime::Impl {
  boost::asio::io_context io;
  // Without this guard, run() would return as soon as the io_context had no work, and the io
  // threads would end.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::mutex mutex;
  bool stopped = false;
  bool finished = false;  // the at_shutdown functions have run
  std::vector<std::function<void()>> at_shutdown;

  explicit Impl(unsigned blocking) : pool(blocking) {}
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one thread.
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
  // The handler holds the timer's only lasting reference; without it the timer would be destroyed
  // on return and the wait cancelled. The function goes to the pool so that it can't hold up an io
  // thread.
  timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
    if (!ec) boost::asio::post(impl_->pool, std::move(fn));
  });
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->guard.reset();
  // Timers that haven't fired by now are abandoned, and their functions don't run.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  // Joined after the io threads, so no timer handler can post to the pool any more.
  impl_->pool.join();
  for (;;) {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(impl_->mutex);
      // Swapped out so that the functions run without the lock and may themselves call
      // at_shutdown; the loop then picks up what they added.
      hooks.swap(impl_->at_shutdown);
      if (hooks.empty()) {
        // Set under the same lock that saw the list empty, so a function is either run by this
        // loop or run at once by its caller.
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

}  // namespace quorvanta::app
