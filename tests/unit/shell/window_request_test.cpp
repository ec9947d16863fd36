/*
 * Checks that a later start can ask a running program, over a socket file, to show its window.
 */
#include "shell/window_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "unit/utils/temp_home.hpp"
#include "unit/utils/wait_until.hpp"

namespace quorvanta::shell {
namespace {

namespace fs = std::filesystem;

TEST(WindowRequests, ASecondStartReachesTheWindowWhileItListens) {
  test_support::TempHome home;
  const fs::path socket = home.home() / kWindowSocket;
  base::Runtime runtime{1, 2};
  // Atomic because the callback may run on a runtime thread while the test polls.
  std::atomic<int> shown{0};
  EXPECT_FALSE(request_window(socket)) << "no program listens yet";
  {
    // A socket an ended program left is replaced.
    test_support::write_file(socket, "");
    WindowRequests requests(runtime, socket, [&] { ++shown; });
    EXPECT_TRUE(request_window(socket));
    EXPECT_TRUE(request_window(socket));
    EXPECT_TRUE(test_support::wait_until([&] { return shown == 2; }));
  }
  // Destroying the listener at the end of the block also removes its socket file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(request_window(socket));
  runtime.shutdown();
  EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace quorvanta::shell
