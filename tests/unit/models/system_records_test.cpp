/*
 * Checks small records and helpers by their exact output: uptime texts, the JSON of a detached tab
 * and of a file dialog answer, and percent encoding.
 */
#include <gtest/gtest.h>

#include "models/detached_tab.hpp"
#include "models/dialog.hpp"
#include "models/system_info.hpp"

namespace quorvanta::models {
namespace {

TEST(SystemRecords, UptimeTexts) {
  // Each pair sits on one side of a unit change, such as 59 and 60; smaller units stay even when
  // zero.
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

TEST(SystemRecords, DetachedTabReadsAndWritesAllKeys) {
  // Only some keys are given; the writer still emits all of them, with null for the absent ones.
  // The integer 12 comes back as 12.0 because the field is a floating-point number.
  auto tab = json::read<DetachedTab>(
      R"({"id":"1","title":"t","content":"c","type":"q","executionTime":12,"queryResult":null})");
  EXPECT_EQ(
      json::write(tab),
      R"({"id":"1","title":"t","content":"c","type":"q","connectionId":null,)"
      R"("database":null,"tableName":null,"modified":null,"queryResult":null,)"
      R"("queryResults":null,"executedQueries":null,"executionTime":12.0,"windowLabel":null})");
  // Without id and type the record is refused.
  EXPECT_THROW(json::read<DetachedTab>(R"({"title":"t","content":"c"})"), json::JsonError);
  EXPECT_EQ(percent_encode("a-._~ /%"), "a-._~%20%2F%25");
}

TEST(SystemRecords, DialogResultNamesTheLastPlainComponent) {
  EXPECT_EQ(json::write(file_dialog_result("/a/b.txt")), R"({"path":"/a/b.txt","name":"b.txt"})");
  // The root has no last component, so the name is empty.
  EXPECT_EQ(json::write(file_dialog_result("/")), R"({"path":"/","name":""})");
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, encoded EF BF BD.
  EXPECT_EQ(json::write(file_dialog_result("/a/\xff.txt")),
            "{\"path\":\"/a/\xEF\xBF\xBD.txt\",\"name\":\"\xEF\xBF\xBD.txt\"}");
}

}  // namespace
}  // namespace quorvanta::models
