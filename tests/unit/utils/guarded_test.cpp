#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "utils/guarded.hpp"

namespace quorvanta::utils {
namespace {

TEST(Guarded, PoisonedOnlyWhenAHolderLeavesByAnException) {
  Guarded<std::string> g("a");
  {
    auto l = g.lock();
    *l += "b";
  }
  EXPECT_EQ(g.get(), "ab");
  try {
    auto l = g.lock();
    l->push_back('c');
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(g.lock(), LockPoisoned);

  // An exception thrown and caught elsewhere while the lock is held does not poison it.
  Guarded<int> h(1);
  {
    auto l = h.lock();
    try {
      throw 1;
    } catch (int) {
    }
    *l = 2;
  }
  EXPECT_EQ(h.get(), 2);
}

// A snapshot is the value as the last holder left it: read while another holds the lock, it
// does not wait; a poisoned store publishes none, so that its readers take the lock and hear of
// it.
TEST(Guarded, SnapshotsFollowEachReleaseAndNeverWait) {
  Guarded<std::string> g("a");
  EXPECT_EQ(g.snapshot(), nullptr);
  g.keep_snapshots();
  ASSERT_NE(g.snapshot(), nullptr);
  EXPECT_EQ(*g.snapshot(), "a");
  {
    auto l = g.lock();
    *l = "b";
    const auto seen = g.snapshot();  // this thread holds the lock: no wait
    EXPECT_EQ(*seen, "a");
    std::string other;
    std::thread([&] { other = *g.snapshot(); }).join();
    EXPECT_EQ(other, "a");
  }
  EXPECT_EQ(*g.snapshot(), "b");
  try {
    auto l = g.lock();
    *l = "half";
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(g.snapshot(), nullptr);
  EXPECT_THROW(g.lock(), LockPoisoned);
}

}  // namespace
}  // namespace quorvanta::utils
