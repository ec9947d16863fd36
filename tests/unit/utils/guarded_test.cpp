#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quorvanta::utils
