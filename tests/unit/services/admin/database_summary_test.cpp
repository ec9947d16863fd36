// The counts and statistics of the database summaries and the per-kind branches of the
// summaries and the metadata export, driven through a scripted IoTDB client, a scripted InfluxQL
// server and an object store that must never be contacted.

#include "services/admin/database_summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "services/admin/database_metadata.hpp"
#include "unit/services/admin/scripted_clients.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::services {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace scripted_clients;

// A thrown IoTDBPathError and a returned pattern land in the same string, so a path that is
// wrongly accepted or wrongly refused shows up as a plain mismatch.
TEST(IoTDBStatements, DescendantsAndCounts) {
  struct Case {
    std::string database;
    std::string want;  // the pattern, or the refusal
  };
  // The suffix ".**" is added unless the last node already is the bare wildcard: "root.sg.**"
  // stays as it is, while root.`**` ends in a quoted node that is merely named ** and still gains
  // the suffix. A refusal repeats the input unchanged after the message.
  const std::vector<Case> cases = {
      {"root.sg", "root.sg.**"},
      {"root", "root.**"},
      {"root.`s g`", "root.`s g`.**"},
      {"root.*", "root.*.**"},
      {"root.sg.**", "root.sg.**"},
      {"root.`**`", "root.`**`.**"},
      {"root.sg LIMIT 1", "无效的存储组路径: root.sg LIMIT 1"},
      {"root.sg;DELETE TIMESERIES root.**", "无效的存储组路径: root.sg;DELETE TIMESERIES root.**"},
      {"root.`sg", "无效的存储组路径: root.`sg"},
      {"", "无效的存储组路径: "},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = iotdb_descendants(c.database);
    } catch (const IoTDBPathError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.database;
  }

  // One count per column named count(...), in column order, whatever else the row holds.
  EXPECT_THAT(iotdb_counts(table({"count(devices)"}, {row({4})})), ElementsAre(4u));
  // Only the first row is read, so the 9s of the second row leave no trace, and the "Device"
  // column yields no entry.
  EXPECT_THAT(iotdb_counts(table({"count(root.sg.d1.s1)", "count(root.sg.d1.s2)", "Device"},
                                 {row({2, 3, "root.sg.d1"}), row({9, 9, "x"})})),
              ElementsAre(2u, 3u));
  // The column name matches in either case, the text "+7" reads as 7, and -1 becomes 0 because the
  // counts are unsigned.
  EXPECT_THAT(iotdb_counts(table({"Time", "COUNT(root.sg.d1.s1)", "count(root.sg.d1.s2)"},
                                 {row({0, "+7", -1}), row({})})),
              ElementsAre(7u, 0u));
  // The fraction and the cell missing from the short row both give 0, which keeps one entry per
  // count column.
  EXPECT_THAT(iotdb_counts(table({"count(root.sg.d1.s1)", "count(root.sg.d1.s2)"}, {row({1.5})})),
              ElementsAre(0u, 0u));
  // Without a row the list is empty rather than filled with zeros, so a caller can't rely on a
  // first element.
  EXPECT_THAT(iotdb_counts(table({"count(timeseries)"}, {})), IsEmpty());
  EXPECT_THAT(iotdb_counts(models::QueryResult{}), IsEmpty());
}

// Two readings of the same row are compared: the unsigned one also accepts digits held as text,
// the signed one takes integer cells only. "42" is therefore 42 points but 0 records.
TEST(CountCells, UnsignedAndSignedReadings) {
  struct Case {
    boost::json::value cell;
    std::uint64_t points;
    std::int64_t records;
  };
  // The limits differ as well: "18446744073709551616" is 2^64, one past the unsigned range, and
  // reads as 0, while 2^63 fits the unsigned reading but not the signed one. A floating-point cell
  // gives 0 even when it is whole, as 42.0 is.
  const std::vector<Case> cases = {
      {120, 120, 120},
      {"+7", 7, 0},
      {"42", 42, 0},
      {"-2", 0, 0},
      {"++7", 0, 0},
      {"", 0, 0},
      {"18446744073709551616", 0, 0},
      {3.5, 0, 0},
      {42.0, 0, 0},
      {-4, 0, -4},
      {std::uint64_t(1) << 63, std::uint64_t(1) << 63, 0},
      {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    // The count goes behind a time cell because both readings skip the first cell of the row.
    const std::vector<models::Row> rows = {row({"1970-01-01T00:00:00Z", c.cell})};
    EXPECT_EQ(point_count_cell(rows), c.points) << json::write_value(c.cell);
    EXPECT_EQ(signed_count_cell(rows), c.records) << json::write_value(c.cell);
  }
  EXPECT_EQ(point_count_cell({}), 0u);
  // A point holds at least one field: the points are the largest per-field count.
  EXPECT_EQ(point_count_cell({row({"1970-01-01T00:00:00Z", 91205, 91206, "12"})}), 91206u);
  // The text "91207" would be the largest, but text doesn't count here, so 91206 wins.
  EXPECT_EQ(signed_count_cell({row({"1970-01-01T00:00:00Z", 91205, 91206, "91207"})}), 91206);
  // A lone cell sits in the time position and is not taken for a count.
  EXPECT_EQ(signed_count_cell({row({9})}), 0);
}

TEST(IoTDBBranches, StatisticsAndMetadata) {
  IoTDBFixture f;
  // A server answers one count per series and no time: the first count is the table's.
  f.iotdb->answers["SELECT COUNT(*) FROM root.sg.d1"] =
      table({"count(root.sg.d1.s1)", "count(root.sg.d1.s2)"}, {row({42, 7})});
  EXPECT_EQ(json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d1")),
            R"({"timeseries":"root.sg.d1","totalRecords":42,"type":"IoTDB"})");
  // With a single column the count is in the first cell; a reading that skipped that cell as a
  // time would report 0 instead of 5.
  f.iotdb->answers["SELECT COUNT(*) FROM root.sg.d3"] = table({"count(root.sg.d3.s1)"}, {row({5})});
  EXPECT_EQ(json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d3")),
            R"({"timeseries":"root.sg.d3","totalRecords":5,"type":"IoTDB"})");
  // No answer is scripted for d2, and the failed count is reported as 0 instead of being thrown,
  // so the output looks the same as for an empty device.
  EXPECT_EQ(json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d2")),
            R"({"timeseries":"root.sg.d2","totalRecords":0,"type":"IoTDB"})");

  // The rows cover the gaps a listing can have: a null alias and the cells missing from a short
  // row become empty strings, and a row whose first cell is not text is dropped.
  f.iotdb->answers["SHOW TIMESERIES root.sg.**"] =
      table({"timeseries", "alias", "database", "dataType", "encoding"},
            {row({"root.sg.d1.s1", nullptr, "root.sg", "FLOAT", "GORILLA"}), row({"root.sg.d1.s2"}),
             row({1, "skipped"})});
  // The export time is passed in, which makes the whole document predictable. It keeps its
  // milliseconds and is written with +00:00 in place of Z.
  const auto stamp = time::parse_rfc3339("2025-03-01T08:15:30.123Z");
  EXPECT_EQ(json::write_value(collect_database_metadata(f.client, "root.sg", stamp)),
            R"({"exportedAt":"2025-03-01T08:15:30.123+00:00","storageGroup":"root.sg",)"
            R"("timeseries":[{"alias":"","dataType":"FLOAT","database":"root.sg",)"
            R"("encoding":"GORILLA","name":"root.sg.d1.s1"},{"alias":"","dataType":"",)"
            R"("database":"","encoding":"","name":"root.sg.d1.s2"}],"type":"IoTDB"})");
  // Unlike a failed count, a failed series listing ends the export, since there would be nothing
  // to list. ADD_FAILURE catches the case where no exception comes.
  try {
    collect_database_metadata(f.client, "root.none", stamp);
    ADD_FAILURE();
  } catch (const ExportError& e) {
    EXPECT_STREQ(e.what(), "获取时间序列失败: no such path");
  }
  EXPECT_THAT(f.iotdb->sent, Contains("SHOW TIMESERIES root.none.**"));
}

TEST(DatabaseStatsCounts, FirstTenMeasurementsAndFailures) {
  // The driver is shared with the client, so answers added after the client is built still take
  // effect.
  auto driver = std::make_shared<ScriptedDriver>();
  const database::DatabaseClient client(
      std::make_shared<database::UnifiedInfluxDBClient>(models::ConnectionConfig{}, driver));
  for (int i = 0; i < 12; ++i) driver->measurements.push_back("m" + std::to_string(i));
  // Each measurement gets its own count, 100 to 111, so picking a wrong one changes the sum.
  for (int i = 0; i < 12; ++i)
    driver->answers[R"(SELECT COUNT(*) FROM "m)" + std::to_string(i) + R"(")"] = {
        {"time", "count"}, {row({"t", 100 + i})}};
  driver->answers[R"(SELECT COUNT(*) FROM "m1")"] = {{"time", "c"}, {row({"t", "+7"})}};
  driver->answers[R"(SELECT COUNT(*) FROM "m2")"] = {{"time", "c"}, {row({"t", 3.5})}};
  // Without an answer the count of m3 fails, which may cost its own share but not the whole
  // collection.
  driver->answers.erase(R"(SELECT COUNT(*) FROM "m3")");
  // The series count is the number of rows listed, here 2.
  driver->answers[R"(SHOW SERIES ON "db")"] = {{"key"}, {row({"a"}), row({"b"})}};

  const DatabaseStats stats = collect_database_stats(client, "db");
  // m0 and m4..m9 count; m1 adds 7; m2 and m3 add nothing; m10 and m11 are not asked.
  EXPECT_EQ(stats.size, 100u + 7 + 104 + 105 + 106 + 107 + 108 + 109);
  EXPECT_EQ(stats.measurement_count, 12u);
  EXPECT_EQ(stats.series_count, 2u);
  EXPECT_EQ(json::write(stats).substr(json::write(stats).find("\"retention_policies\"")),
            R"("retention_policies":[],"last_write":null})");
  // One series listing plus ten counts make 11; the failed count of m3 is among them and is not
  // replaced by asking m10.
  EXPECT_EQ(driver->sent.size(), 11u);
  EXPECT_EQ(driver->sent.back(), R"(SELECT COUNT(*) FROM "m9")");

  auto empty = std::make_shared<ScriptedDriver>();
  const database::DatabaseClient none(
      std::make_shared<database::UnifiedInfluxDBClient>(models::ConnectionConfig{}, empty));
  // Nothing is scripted here, so the series listing has no answer either, and the collection still
  // returns.
  EXPECT_EQ(collect_database_stats(none, "db").size, 0u);
  EXPECT_THAT(empty->sent, ElementsAre(R"(SHOW SERIES ON "db")"));
}

// For IoTDB the devices take the place of measurements, and both totals come from COUNT statements
// rather than from the length of a listing.
TEST(DatabaseStatsCounts, IoTDBCountsAreTheServersOwn) {
  IoTDBFixture f;
  auto& answers = f.iotdb->answers;
  answers["COUNT DEVICES root.sg.**"] = table({"count(devices)"}, {row({12})});
  answers["COUNT TIMESERIES root.sg.**"] = table({"count(timeseries)"}, {row({30})});
  std::vector<models::Row> devices;
  for (int i = 0; i < 12; ++i) devices.push_back(row({"root.sg.d" + std::to_string(i), "false"}));
  // This name is not a valid path, so it must be skipped before it can become part of a statement.
  devices[4] = row({"root.sg.d4 --", "false"});
  // A quoted node is valid and has to be sent with its backticks.
  devices[5] = row({"root.sg.`d-5`", "false"});
  // Twelve rows are returned in spite of LIMIT 10, so the cut to ten devices has to happen in the
  // collecting code too.
  answers["SHOW DEVICES root.sg.** LIMIT 10"] = table({"Device", "IsAligned"}, devices);
  // Two counts per device, i and 100, tell a sum apart from a first value or a maximum: d6 must
  // add 106.
  for (int i = 0; i < 12; ++i)
    answers["SELECT COUNT(*) FROM root.sg.d" + std::to_string(i)] =
        table({"count(root.sg.d.s1)", "count(root.sg.d.s2)"}, {row({i, 100})});
  answers["SELECT COUNT(*) FROM root.sg.`d-5`"] = table({"count(root.sg.`d-5`.s1)"}, {row({5})});
  answers.erase("SELECT COUNT(*) FROM root.sg.d3");

  // The expected size is 100 + 101 + 102 + 5 + 106 + 107 + 108 + 109 = 738.
  const DatabaseStats stats = collect_database_stats(f.client, "root.sg");
  EXPECT_EQ(stats.measurement_count, 12u);
  EXPECT_EQ(stats.series_count, 30u);
  // d0..d9 as listed, but for d3 (its count fails) and "root.sg.d4 --" (never sent): each adds
  // the counts of all its series.
  EXPECT_EQ(stats.size,
            (0u + 100) + (1 + 100) + (2 + 100) + 5 + (6 + 100) + (7 + 100) + (8 + 100) + (9 + 100));
  EXPECT_EQ(json::write(stats).substr(json::write(stats).find("\"retention_policies\"")),
            R"("retention_policies":[],"last_write":null})");
  EXPECT_THAT(f.iotdb->sent, Not(Contains(HasSubstr("--"))));
  EXPECT_THAT(f.iotdb->sent, Not(Contains(HasSubstr("SHOW SERIES"))));
  // d9 is the tenth device listed, so d10 and d11 were not asked.
  EXPECT_EQ(f.iotdb->sent.back(), "SELECT COUNT(*) FROM root.sg.d9");

  // A failing device count fails the command as the measurement listing would; failing series
  // and device listings only leave their numbers at 0.
  IoTDBFixture partial;
  partial.iotdb->answers["COUNT DEVICES root.*.**"] = table({"count(devices)"}, {row({3})});
  const DatabaseStats some = collect_database_stats(partial.client, "root.*");
  EXPECT_EQ(some.measurement_count, 3u);
  EXPECT_EQ(some.series_count, 0u);
  EXPECT_EQ(some.size, 0u);
  // With no device listing there is nothing to count, so the sequence ends after three statements.
  EXPECT_THAT(partial.iotdb->sent,
              ElementsAre("COUNT DEVICES root.*.**", "COUNT TIMESERIES root.*.**",
                          "SHOW DEVICES root.*.** LIMIT 10"));
  // A server failure and a refused path surface as the same ExportError with the same prefix; only
  // the rest of the text tells them apart.
  for (const auto& [database, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"root.none", "获取测量列表失败: no such path"},
           {"root.sg LIMIT 1", "获取测量列表失败: 无效的存储组路径: root.sg LIMIT 1"}}) {
    try {
      collect_database_stats(partial.client, database);
      ADD_FAILURE() << database;
    } catch (const ExportError& e) {
      EXPECT_EQ(e.what(), refusal);
    }
  }
  // The refused path came second, yet the last statement sent is still that of root.none, so the
  // refusal happened before sending.
  EXPECT_EQ(partial.iotdb->sent.back(), "COUNT DEVICES root.none.**");
}

// Table statistics and metadata answer with a message in the JSON, whereas the database statistics
// throw, so callers have to handle both forms.
TEST(ObjectStorageBranches, AnsweredWithoutTheStore) {
  const auto client = object_store();
  EXPECT_EQ(
      json::write_value(collect_table_statistics(client, "db", "obj")),
      R"({"message":"Statistics not yet implemented","object":"obj","type":"ObjectStorage"})");
  EXPECT_EQ(json::write_value(collect_database_metadata(
                client, "b", time::parse_rfc3339("2025-03-01T08:15:30Z"))),
            R"({"bucket":"b","exportedAt":"2025-03-01T08:15:30+00:00","message":)"
            R"("Object storage metadata export not yet implemented","type":"ObjectStorage"})");
  try {
    collect_database_stats(client, "b");
    ADD_FAILURE();
  } catch (const ExportError& e) {
    EXPECT_STREQ(e.what(), "获取保留策略失败: S3客户端不支持保留策略");
  }
}

}  // namespace
}  // namespace quorvanta::services
