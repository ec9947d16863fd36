// An owned descriptor: closed once when its holder goes, handed on by a move, given up or
// closed early on request.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "utils/fd.hpp"

namespace quorvanta::utils {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Two fresh descriptors (the ends of a pipe).
std::pair<int, int> two_descriptors() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

TEST(Fd, ClosedOnceByItsLastHolder) {
  const auto [first, second] = two_descriptors();
  {
    Fd a(first);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), first);
    Fd c(second);
    c = std::move(b);  // c's own descriptor closes; the first moves in
    EXPECT_FALSE(is_open(second));
    EXPECT_TRUE(is_open(first));
    EXPECT_EQ(c.get(), first);
    c.reset(first);  // the descriptor it holds already stays open
    EXPECT_TRUE(is_open(first));
  }
  EXPECT_FALSE(is_open(first));
}

TEST(Fd, GivenUpOrClosedEarly) {
  const auto [first, second] = two_descriptors();
  int kept = -1;
  {
    Fd given(first);
    kept = given.release();
    EXPECT_FALSE(given);
    Fd closed(second);
    EXPECT_TRUE(closed.close());
    EXPECT_FALSE(closed);
    EXPECT_FALSE(is_open(second));
    EXPECT_FALSE(closed.close());  // nothing left to close
  }
  EXPECT_EQ(kept, first);
  EXPECT_TRUE(is_open(first));
  Fd(kept).reset();
  EXPECT_FALSE(is_open(first));
}

}  // namespace
}  // namespace quorvanta::utils
