// The statements of the canned table queries, the preview and the table export, and the IoTDB
// names every statement refuses before anything is sent.

#include "services/admin/table_statements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "services/admin/database_metadata.hpp"
#include "services/admin/database_summary.hpp"
#include "unit/services/admin/scripted_clients.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::services {
namespace {

using ::testing::IsEmpty;
using namespace scripted_clients;

// Pins the exact text per kind of query. InfluxQL names go in double quotes with inner quotes and
// backslashes escaped, so a"b\c becomes "a\"b\\c". IoTDB paths stay unquoted and are joined to the
// database, unless the table already starts with it: d1 and root.sg.d1 both give root.sg.d1 under
// root.sg.
TEST(TableStatements, ByKindAndQueryType) {
  struct Case {
    bool iotdb;
    std::string table, type;
    // Counts for SELECT alone: the COUNT row passes 50 and the LAST row passes 9, and neither
    // number reaches the statement. IoTDB writes LIMIT 1 by itself for FIRST and LAST.
    std::optional<std::uint32_t> limit;
    std::string statement;
  };
  const std::vector<Case> cases = {
      {false, "cpu", "SELECT", std::nullopt, R"(SELECT * FROM "cpu" ORDER BY time DESC)"},
      {false, "cpu", "SELECT", 50, R"(SELECT * FROM "cpu" ORDER BY time DESC LIMIT 50)"},
      {false, "cpu", "COUNT", 50, R"(SELECT COUNT(*) FROM "cpu")"},
      {false, "cpu", "FIRST", std::nullopt, R"(SELECT FIRST(*) FROM "cpu")"},
      {false, "cpu", "LAST", 9, R"(SELECT LAST(*) FROM "cpu")"},
      {false, R"(a"b\c)", "COUNT", std::nullopt, R"(SELECT COUNT(*) FROM "a\"b\\c")"},
      {true, "d1", "LAST", std::nullopt, "SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 1"},
      {true, "root.sg.d1", "LAST", std::nullopt,
       "SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 1"},
      {true, "d1", "SELECT", std::nullopt, "SELECT * FROM root.sg.d1"},
      {true, "d1", "SELECT", 5, "SELECT * FROM root.sg.d1 LIMIT 5"},
      {true, "d1", "FIRST", std::nullopt, "SELECT * FROM root.sg.d1 LIMIT 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(table_query_statement(c.iotdb, "root.sg", c.table, c.type, c.limit), c.statement)
        << c.table << " " << c.type;

  try {
    // Kinds are matched with their case, so select is refused although SELECT is known, and the
    // message repeats the kind as given.
    table_query_statement(false, "db", "cpu", "select", std::nullopt);
    ADD_FAILURE() << "lower-case kind accepted";
  } catch (const ExportError& e) {
    EXPECT_STREQ(e.what(), "不支持的查询类型: select");
  }
  // A preview takes the complete path instead of a database and a table, adds no ORDER BY, and
  // writes its limit as the number it was given.
  EXPECT_EQ(preview_statement(false, R"(m"x)", 100), R"(SELECT * FROM "m\"x" LIMIT 100)");
  EXPECT_EQ(preview_statement(true, "root.sg.d1", -3), "SELECT * FROM root.sg.d1 LIMIT -3");
  EXPECT_EQ(export_statement(false, "db", "cpu", 1000),
            R"(SELECT * FROM "cpu" ORDER BY time DESC LIMIT 1000)");
  // Without a limit an export has no LIMIT clause at all, but it keeps the newest-first order.
  EXPECT_EQ(export_statement(false, "db", R"(a"b)", std::nullopt),
            R"(SELECT * FROM "a\"b" ORDER BY time DESC)");
  EXPECT_EQ(export_statement(true, "root.sg", "d1", std::nullopt),
            "SELECT * FROM root.sg.d1 ORDER BY time DESC");
  EXPECT_EQ(export_statement(true, "root.sg", "root.sg.d1", 1000),
            "SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 1000");
}

// Runs each builder with names that do or do not fit the IoTDB path grammar and compares either
// the statement or the refusal text. Accepted names come out unchanged, backquotes included;
// refused ones are echoed in the message as the joined path, so an empty table under root.sg reads
// root.sg. with the dot left hanging.
TEST(IoTDBBranches, NamesOutsideThePathGrammarAreRefusedUnsent) {
  IoTDBFixture f;
  const auto stamp = time::parse_rfc3339("2025-03-01T08:15:30Z");
  // Returns a builder to be run later by the loop. The strings are captured by copy because the
  // parameters are gone by then. The limit is fixed at 5, which is why the SELECT row ends in
  // LIMIT 5 while the COUNT row shows none.
  auto query = [](std::string database, std::string table, std::string type = "COUNT") {
    return [=] { return table_query_statement(true, database, table, type, 5); };
  };
  struct Case {
    // Deferred so that a refusal is thrown inside the loop's try block and not while the table is
    // being built.
    std::function<std::string()> build;
    std::string want;  // the statement, the answer, or the refusal
  };
  const std::vector<Case> cases = {
      // Backquoted and non-ASCII nodes, and wildcards, which a server takes in a FROM clause.
      {query("root.sg", "`d-1`", "SELECT"), "SELECT * FROM root.sg.`d-1` LIMIT 5"},
      {query("root.`s g`", "root.`s g`.d1"), "SELECT COUNT(*) FROM root.`s g`.d1"},
      {query("root.sg", "**", "LAST"), "SELECT * FROM root.sg.** ORDER BY time DESC LIMIT 1"},
      {query("root.*", "传感器", "FIRST"), "SELECT * FROM root.*.传感器 LIMIT 1"},
      {[] { return preview_statement(true, "root.sg.`a``b`", 10); },
       "SELECT * FROM root.sg.`a``b` LIMIT 10"},

      // Names that would change what the statement does, or are no path at all.
      {query("root.sg", "d1 LIMIT 1 --"), "无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {query("root.sg", "root.sg.d1;DELETE TIMESERIES root.**"),
       "无效的设备路径: root.sg.d1;DELETE TIMESERIES root.**"},
      {query("root.sg", "d1 ", "SELECT"), "无效的设备路径: root.sg.d1 "},
      {query("root.sg", ""), "无效的设备路径: root.sg."},
      {query("root.sg --", "d1"), "无效的存储组路径: root.sg --"},
      // The table's own prefix does not let the database pass unchecked.
      {query("root.sg --", "root.sg --.d1"), "无效的存储组路径: root.sg --"},
      {query("", "root.sg.d1"), "无效的存储组路径: "},
      // A path is refused before the kind of query is looked at.
      {query("root.sg", "`d1", "select"), "无效的设备路径: root.sg.`d1"},
      {query("root.sg", "d1", "select"), "不支持的查询类型: select"},
      {[] { return preview_statement(true, "root.sg.d1 WHERE TRUE", 10); },
       "无效的设备路径: root.sg.d1 WHERE TRUE"},
      {[] { return preview_statement(true, "root.sg.d1\n", 10); }, "无效的设备路径: root.sg.d1\n"},
      {[] { return export_statement(true, "root.sg", "d1 LIMIT 1 --", 5); },
       "无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {[] { return export_statement(true, "root.sg --", "d1", std::nullopt); },
       "无效的存储组路径: root.sg --"},
      {[&] {
         // The result is turned into JSON text merely to fit the common string signature; the
         // expected outcome is a refusal, thrown before there is a result to write.
         return json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d1,x"));
       },
       "无效的设备路径: root.sg.d1,x"},
      {[&] { return json::write_value(collect_table_statistics(f.client, "root.sg", "")); },
       "无效的设备路径: "},
      {[&] {
         // Database metadata puts its own phrase in front of the refusal, where the table
         // statistics above pass it on bare.
         return json::write_value(collect_database_metadata(f.client, "root.sg LIMIT 1", stamp));
       },
       "获取时间序列失败: 无效的存储组路径: root.sg LIMIT 1"},
      {[&] { return json::write_value(collect_database_metadata(f.client, "root.`sg", stamp)); },
       "获取时间序列失败: 无效的存储组路径: root.`sg"},

      // The InfluxQL statements of the same names still quote them.
      {[] { return table_query_statement(false, "root.sg --", "d1 LIMIT 1 --", "COUNT", 5); },
       R"(SELECT COUNT(*) FROM "d1 LIMIT 1 --")"},
      {[] { return preview_statement(false, R"(`d1" --)", 10); },
       R"(SELECT * FROM "`d1\" --" LIMIT 10)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = c.build();
    } catch (const ExportError& e) {
      // Statement and refusal share one variable, so a name wrongly accepted shows its whole
      // statement in the failure output.
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
  // The scripted client records a statement before looking it up, so an empty list proves that
  // nothing was sent, not merely that nothing was answered. It covers the statistics and metadata
  // rows, which are the ones given this client.
  EXPECT_THAT(f.iotdb->sent, IsEmpty());

  // The refusals of a name are told apart from the other refusals, to be answered behind the
  // command's phrase.
  EXPECT_THROW(query("root.sg", "d1 --")(), IoTDBPathError);
  // The loop above caught these same refusals as ExportError, so the path error has to stay
  // derived from it; a caller catching both must name the path error first.
  EXPECT_THROW(preview_statement(true, "d1 --", 1), IoTDBPathError);
  EXPECT_THROW(collect_table_statistics(f.client, "root.sg", "d1 --"), IoTDBPathError);
}

}  // namespace
}  // namespace quorvanta::services
