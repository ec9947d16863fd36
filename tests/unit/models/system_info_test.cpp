/*
 * Checks the Chinese uptime text at the edges where a larger unit appears.
 */
#include <gtest/gtest.h>

#include "models/system_info.hpp"

namespace quorvanta::models {
namespace {

TEST(SystemRecords, UptimeTexts) {
  // Seconds are dropped from one hour upwards: 3600 has no seconds part, and 90061 = 86400 + 3600
  // + 60 + 1 loses its last second.
  for (auto [s, text] :
       std::vector<std::pair<std::uint64_t, std::string>>{{0, "0秒"},
                                                          {59, "59秒"},
                                                          {60, "1分钟 0秒"},
                                                          {3599, "59分钟 59秒"},
                                                          {3600, "1小时 0分钟"},
                                                          {86399, "23小时 59分钟"},
                                                          {86400, "1天 0小时 0分钟"},
                                                          {90061, "1天 1小时 1分钟"}})
    EXPECT_EQ(uptime_text(s), text) << s;
}

}  // namespace
}  // namespace quorvanta::models
