#pragma once
// The process's asynchronous runtime: an io_context run by one thread per core for timers and
// sockets, and a blocking pool for command tasks and blocking I/O.

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quorvanta::app {

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking_pool();

  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);
  // Runs fn on the blocking pool once the delay has passed (a timer, no thread waits for it).
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Stops the io threads and waits for the blocking pool's running tasks, then runs the
  // at_shutdown functions.
  void shutdown();
  // Runs fn during shutdown, once no io thread and no pool task runs any more (at once when the
  // runtime is already shut down): for what lives on the io_context and must end before it.
  void at_shutdown(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanta::app
