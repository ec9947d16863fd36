#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/memory.hpp"

namespace quorvanta::utils {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string buffer_of(std::size_t capacity, char fill) {
  std::string s;
  s.reserve(capacity);
  s.assign(capacity / 2, fill);
  return s;
}

struct KeptText : ::testing::Test {
  void SetUp() override { drop_kept_text_buffers(true); }
  void TearDown() override { drop_kept_text_buffers(true); }
};

TEST_F(KeptText, TakesTheSmallestThatHoldsTheTextOrElseTheLargest) {
  struct Case {
    std::vector<std::size_t> kept;  // MiB
    std::size_t at_least;           // MiB
    std::size_t taken;              // MiB; 0: a new buffer
  };
  const Case cases[] = {
      {{}, 0, 0},      {{4}, 0, 4},       {{4, 16}, 0, 4}, {{16, 4}, 5, 16},
      {{16, 4}, 4, 4}, {{4, 16}, 64, 16}, {{2, 8}, 8, 8},
  };
  for (const auto& c : cases) {
    drop_kept_text_buffers(true);
    for (std::size_t mib : c.kept) give_back_text_buffer(buffer_of(mib * kMiB, 'x'));
    const std::string taken = take_text_buffer(c.at_least * kMiB);
    SCOPED_TRACE(::testing::PrintToString(c.kept) + " at least " + std::to_string(c.at_least));
    // A kept buffer comes back empty, whatever it held before.
    EXPECT_TRUE(taken.empty());
    if (c.taken == 0) {
      EXPECT_LT(taken.capacity(), kMiB);
    } else {
      EXPECT_GE(taken.capacity(), c.taken * kMiB);
      EXPECT_LT(taken.capacity(), c.taken * kMiB * 2);
    }
  }
}

TEST_F(KeptText, KeepsAFewLargeBuffersAndFreesTheRest) {
  give_back_text_buffer(std::string(1000, 'a'));  // small: freed
  EXPECT_EQ(kept_text_bytes(), 0u);
  give_back_text_buffer(buffer_of(2 * kMiB, 'b'));
  give_back_text_buffer(buffer_of(8 * kMiB, 'c'));
  const std::size_t two = kept_text_bytes();
  EXPECT_GE(two, 10 * kMiB);
  // Over the limit the smallest goes: a smaller newcomer, or the smallest kept one.
  give_back_text_buffer(buffer_of(kMiB, 'd'));
  EXPECT_EQ(kept_text_bytes(), two);
  give_back_text_buffer(buffer_of(4 * kMiB, 'e'));
  EXPECT_GE(kept_text_bytes(), 12 * kMiB);
  EXPECT_LT(kept_text_bytes(), two + 4 * kMiB);
  // Buffers that came back a moment ago stay until they are old or all are let go.
  drop_kept_text_buffers();
  EXPECT_GE(kept_text_bytes(), 12 * kMiB);
  drop_kept_text_buffers(true);
  EXPECT_EQ(kept_text_bytes(), 0u);
}

}  // namespace
}  // namespace quorvanta::utils
