#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/influxdb/v1_result.hpp"
#include "models/database_error.hpp"
#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

std::vector<std::string> rows_text(const V1Table& t) {
  std::vector<std::string> out;
  for (const auto& row : t.rows) out.push_back(json::write_value(row));
  return out;
}

TEST(V1Result, TakesTheFirstSeriesOfTheFirstResult) {
  auto t = decode_v1_query_answer(
      R"({"results":[{"statement_id":0,"series":[)"
      R"({"name":"cpu","columns":["time",7,"v"],"values":[["2024-05-01T00:00:00Z",null,1.5],"x",[]]},)"
      R"({"name":"other","columns":["y"],"values":[[2]]}]},)"
      R"({"statement_id":1,"series":[{"columns":["z"],"values":[[3]]}]}]})");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"time", "", "v"}));
  EXPECT_EQ(rows_text(t),
            (std::vector<std::string>{R"(["2024-05-01T00:00:00Z",null,1.5])", "[]", "[]"}));
}

TEST(V1Result, AnswersWithoutATableAreEmpty) {
  for (const char* body : {
           R"({"results":[]})",
           R"({"results":[5]})",
           R"({"results":[{}]})",
           R"({"results":[{"statement_id":0}]})",
           R"({"results":[{"series":[]}]})",
           R"({"results":[{"series":{}}]})",
           R"({"results":[{"error":7,"series":[]}]})",
       }) {
    auto t = decode_v1_query_answer(body);
    EXPECT_TRUE(t.columns.empty()) << body;
    EXPECT_TRUE(t.rows.empty()) << body;
  }
  auto t = decode_v1_query_answer(R"({"results":[{"series":[{"columns":["a"],"values":5}]}]})");
  EXPECT_EQ(t.columns, std::vector<std::string>{"a"});
  EXPECT_TRUE(t.rows.empty());
}

TEST(V1Result, MalformedAnswersAreQueryErrors) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"error":"x"})", "响应格式错误：缺少 results 字段"},
      {R"({"results":{}})", "响应格式错误：缺少 results 字段"},
      {R"([1])", "响应格式错误：缺少 results 字段"},
      {R"({"results":[{"error":"database not found: db"}]})", "database not found: db"},
      {R"({"results":[{"series":[{"name":"cpu"}]}]})", "缺少 columns 字段"},
      {R"({"results":[{"series":[7]}]})", "缺少 columns 字段"},
  };
  for (const auto& c : cases) {
    try {
      decode_v1_query_answer(c.body);
      ADD_FAILURE() << c.body;
    } catch (const models::DatabaseError& e) {
      EXPECT_EQ(e.kind(), models::DatabaseError::Kind::Query) << c.body;
      EXPECT_EQ(e.text(), c.message) << c.body;
    }
  }
}

TEST(V1Result, TextThatIsNotJsonIsAJsonError) {
  for (const char* body : {"", "{", R"({"results":[}])", "{\"a\":\"\xff\"}", "[1,]"})
    EXPECT_THROW(decode_v1_query_answer(body), json::JsonError) << body;
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_THROW(decode_v1_query_answer(deep), json::JsonError);
}

}  // namespace
}  // namespace quorvanta::database::influxdb
