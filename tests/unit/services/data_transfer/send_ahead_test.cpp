// Work sent ahead one piece at a time, in order, with its failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "services/data_transfer/exporting.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/records.hpp"
#include "services/data_transfer/send_ahead.hpp"
#include "services/data_transfer/writing.hpp"
#include "unit/services/data_transfer/transfer_cases.hpp"
#include "unit/utils/refused_targets.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/line_protocol.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services::data_transfer {
namespace {

using transfer_cases::error_of;

// The sends run one at a time in order on a thread of their own; what one throws comes back to
// the writer at the next start or wait, and the sends after it still run.
TEST(SendAhead, OneAtATimeInOrderWithTheirFailures) {
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> elsewhere{true};
  const auto caller = std::this_thread::get_id();
  {
    SendAhead ahead;
    for (int i = 0; i < 20; ++i) {
      auto job = [&, i] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (std::this_thread::get_id() == caller) elsewhere = false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        order.push_back(i);
        inside.fetch_sub(1);
        if (i == 7) throw std::runtime_error("seven");
      };
      if (i == 8)
        EXPECT_EQ(error_of([&] { ahead.start(job); }), "seven");
      else
        ahead.start(job);
      if (i == 8) ahead.start(job);  // the start that rethrew did not start its job
    }
    ahead.wait();
    ahead.start([&] { order.push_back(99); });
  }  // the last send is waited for
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  expected.push_back(99);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(elsewhere);
}

}  // namespace
}  // namespace quorvanta::services::data_transfer
