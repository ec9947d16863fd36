// Large /query answers: the arena the values live in outlasts the parse and serves copies.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/influxdb/v1_result.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

std::string large_answer(std::size_t rows) {
  std::string body = R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","host","v"],"values":[)";
  for (std::size_t i = 0; i < rows; ++i)
    body += fmt::format(R"({}["2024-05-01T00:00:{:02}.{:06}Z","a host name longer than inline {}",{}.5])",
                        i ? "," : "", i % 60, i, i, i);
  body += "]}]}]}";
  return body;
}

TEST(InfluxV1ResultArena, RowsAndTheirCopiesOutliveTheAnswer) {
  const std::string body = large_answer(16000);
  ASSERT_GE(body.size(), kV1ArenaThreshold);

  std::vector<models::Row> copies;
  std::unique_ptr<models::Series> table;
  {
    auto statements = decode_v1_query_answer(body);
    table = std::make_unique<models::Series>(std::move(statements.at(0).series->at(0)));
    ASSERT_EQ(table->values.size(), 16000u);
    copies = table->values;  // copies made from the arena's values
  }
  EXPECT_EQ(table->columns, (std::vector<std::string>{"time", "host", "v"}));
  EXPECT_EQ(json::write_value(table->values[15999]),
            R"(["2024-05-01T00:00:39.015999Z","a host name longer than inline 15999",15999.5])");
  table.reset();  // the copies still hold the arena
  EXPECT_EQ(json::write_value(copies[1]),
            R"(["2024-05-01T00:00:01.000001Z","a host name longer than inline 1",1.5])");

  // Copies and edits from several threads at once.
  std::vector<std::thread> threads;
  std::vector<std::vector<models::Row>> more(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      more[t].assign(copies.begin(), copies.begin() + 5000);
      for (auto& row : more[t]) row.emplace_back("appended text that is long enough");
    });
  for (auto& thread : threads) thread.join();
  copies.clear();
  for (const auto& rows : more) {
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows[4999].size(), 4u);
    EXPECT_EQ(rows[4999][3].as_string(), "appended text that is long enough");
  }

  // The same answer below the threshold decodes to the same table.
  const std::string small = large_answer(50);
  ASSERT_LT(small.size(), kV1ArenaThreshold);
  EXPECT_EQ(json::write_value(decode_v1_query_answer(small).at(0).series->at(0).values[49]),
            R"(["2024-05-01T00:00:49.000049Z","a host name longer than inline 49",49.5])");
}

}  // namespace
}  // namespace quorvanta::database::influxdb
