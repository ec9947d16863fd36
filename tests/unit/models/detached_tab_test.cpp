/*
 * Fixes the camelCase JSON keys of a detached tab and the output of percent_encode.
 */
#include <gtest/gtest.h>

#include "models/detached_tab.hpp"

namespace quorvanta::models {
namespace {

TEST(SystemRecords, DetachedTabReadsAndWritesAllKeys) {
  auto tab = json::read<DetachedTab>(
      R"({"id":"1","title":"t","content":"c","type":"q","executionTime":12,"queryResult":null})");
  // Absent members are written as null, and the integer 12 returns as 12.0.
  EXPECT_EQ(
      json::write(tab),
      R"({"id":"1","title":"t","content":"c","type":"q","connectionId":null,)"
      R"("database":null,"tableName":null,"modified":null,"queryResult":null,)"
      R"("queryResults":null,"executedQueries":null,"executionTime":12.0,"windowLabel":null})");
  EXPECT_THROW(json::read<DetachedTab>(R"({"title":"t","content":"c"})"), json::JsonError);
  // Unreserved marks stay, while space, slash and percent are escaped.
  EXPECT_EQ(percent_encode("a-._~ /%"), "a-._~%20%2F%25");
}

}  // namespace
}  // namespace quorvanta::models
