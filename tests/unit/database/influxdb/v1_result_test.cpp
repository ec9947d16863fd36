#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "database/influxdb/v1_result.hpp"
#include "models/database_error.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

TEST(V1Result, KeepsEveryStatementAndEverySeries) {
  auto items =
      decode_v1_query_answer(R"({"results":[{"statement_id":0,"series":[)"
                             R"({"name":"cpu","tags":{"host":"a","n":7},"columns":["time",7,"v"],)"
                             R"("values":[["2024-05-01T00:00:00Z",null,1.5],"x",[]]},)"
                             R"({"name":"other","columns":["y"],"values":[[2]]}]},)"
                             R"({"statement_id":1,"error":"database not found: nope"},)"
                             R"({"statement_id":2,"series":[{"columns":["z"],"values":[[3]]}]},)"
                             R"({"statement_id":3},5]})");
  // Every element of "results" is one item, in order.
  EXPECT_EQ(json::write(items),
            R"([{"series":[{"name":"cpu","columns":["time","","v"],)"
            R"("values":[["2024-05-01T00:00:00Z",null,1.5],[],[]],"tags":{"host":"a","n":"7"}},)"
            R"({"name":"other","columns":["y"],"values":[[2]],"tags":null}],"error":null},)"
            R"({"series":null,"error":"database not found: nope"},)"
            R"({"series":[{"name":"","columns":["z"],"values":[[3]],"tags":null}],"error":null},)"
            R"({"series":null,"error":null},{"series":null,"error":null}])");
}

TEST(V1Result, AnswersWithoutSeriesGiveItemsWithoutSeries) {
  for (const char* body : {
           R"({"results":[5]})",
           R"({"results":[{}]})",
           R"({"results":[{"statement_id":0}]})",
           R"({"results":[{"series":[]}]})",
           R"({"results":[{"series":{}}]})",
           R"({"results":[{"error":7,"series":[]}]})",
       }) {
    auto items = decode_v1_query_answer(body);
    ASSERT_EQ(items.size(), 1u) << body;
    EXPECT_FALSE(items[0].series) << body;
    EXPECT_FALSE(items[0].error) << body;
  }
  EXPECT_TRUE(decode_v1_query_answer(R"({"results":[]})").empty());
  auto items = decode_v1_query_answer(R"({"results":[{"series":[{"columns":["a"],"values":5}]}]})");
  ASSERT_TRUE(items[0].series);
  EXPECT_EQ(items[0].series->at(0).columns, std::vector<std::string>{"a"});
  EXPECT_TRUE(items[0].series->at(0).values.empty());
}

TEST(V1Result, MalformedAnswersAreQueryErrors) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"error":"x"})", "响应格式错误：缺少 results 字段"},
      {R"({"results":{}})", "响应格式错误：缺少 results 字段"},
      {R"([1])", "响应格式错误：缺少 results 字段"},
      // The error of an answer's only statement fails it; several statements keep theirs.
      {R"({"results":[{"error":"database not found: db"}]})", "database not found: db"},
      {R"({"results":[{"series":[{"name":"cpu"}]}]})", "缺少 columns 字段"},
      {R"({"results":[{"series":[7]}]})", "缺少 columns 字段"},
      {R"({"results":[{},{"series":[{"columns":["a"]},{"columns":3}]}]})", "缺少 columns 字段"},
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

TEST(V1Result, PlainReadingPassesMalformedPartsOver) {
  boost::json::value answer = parse_v1_answer(
      R"({"results":[{"series":[7,{"name":"m","values":[[1],"x"]},)"
      R"({"name":"n","columns":["a",5,"b"],"values":[[1,2]]}]},{"error":{"code":1}}]})");
  auto items = take_v1_statements(answer, V1Reading::Plain);
  EXPECT_EQ(json::write(items),
            R"([{"series":[{"name":"m","columns":[],"values":[[1]],"tags":null},)"
            R"({"name":"n","columns":["a","b"],"values":[[1,2]],"tags":null}],"error":null},)"
            R"({"series":null,"error":"Unknown error"}])");
  boost::json::value single = parse_v1_answer(R"({"results":[{"error":"boom"}]})");
  EXPECT_EQ(take_v1_statements(single, V1Reading::Plain)[0].error, "boom");
  boost::json::value none = parse_v1_answer(R"({"other":1})");
  EXPECT_TRUE(take_v1_statements(none, V1Reading::Plain).empty());
}

TEST(V1Result, NegativeZeroKeepsItsSign) {
  auto items = decode_v1_query_answer(
      R"({"results":[{"series":[{"columns":["a","b","c","d"],"values":[[-0,0,-0.0,-0e3]]}]}]})");
  const models::Row& row = items[0].series->at(0).values[0];
  ASSERT_TRUE(row[0].is_double());
  EXPECT_TRUE(std::signbit(row[0].get_double()));
  EXPECT_TRUE(row[1].is_int64());
  EXPECT_EQ(json::write_value(row), "[-0.0,0,-0.0,-0.0]");
}

TEST(V1Result, TextThatIsNotJsonIsAJsonError) {
  for (const char* body : {"", "{", R"({"results":[}])", "{\"a\":\"\xff\"}", "[1,]", "{} x", "-"})
    EXPECT_THROW(decode_v1_query_answer(body), json::JsonError) << body;
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_THROW(decode_v1_query_answer(deep), json::JsonError);
  EXPECT_NO_THROW(parse_v1_answer(" {\"results\":[]} \n"));
}

}  // namespace
}  // namespace quorvanta::database::influxdb
