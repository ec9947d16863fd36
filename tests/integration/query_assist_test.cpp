// Generated statements and completion words against a real influxd: names that hold quotes,
// backslashes and semicolons reach the server as names, never as statement text.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command.hpp"
#include "commands/families.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/influx_peers.hpp"
#include "services/connections/connection_service.hpp"
#include "services/menus/context_menus.hpp"
#include "services/query/smart_sql.hpp"
#include "utils/encryption.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::services {
namespace {

using database::influxdb::DriverQuery;
using database::influxdb::DriverQueryResult;
using database::influxdb::InfluxDBV1Driver;

// Database names may hold quotes (not backslashes); measurement and key names may hold both.
constexpr const char* kDb = R"(qa"db; DROP DATABASE "keep)";
// The database that the DROP inside the hostile names aims at. It has to exist for its survival to
// mean anything.
constexpr const char* kKeep = "keep";
// Put between quotes without escaping, the first quote would end the name, the DROP would become a
// statement of its own, and the last quote would pair with the closing one to keep the text well
// formed.
constexpr const char* kMeasurement = R"(m"; DROP DATABASE "keep"; SELECT "x\y)";
constexpr const char* kField = R"(us"a\ge)";
constexpr const char* kTag = R"(ho"st;)";

// One server and one set of points serve the whole suite. The tests count rows, measurements and
// databases exactly, so a test that writes data would upset the others.
class QueryAssistOnInfluxd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<peers::Influxd>(false);
    driver_ = database::influxdb::make_v1_driver(server_->config());
    driver_->create_database(kDb);
    driver_->create_database(kKeep);
    database::influxdb::DriverWriteRequest write;
    write.database = kDb;
    // Line protocol escapes spaces and commas in the measurement; the points lie in the last
    // few seconds.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string lines;
    // Two points share the tag value "a", which gives three rows but only two distinct tag values,
    // with sums of 5.0 for "a" and 2.5 for "b".
    const std::pair<const char*, double> points[] = {{"a", 1.5}, {"b", 2.5}, {"a", 3.5}};
    // Timestamps are 3, 2 and 1 seconds before now for i = 0, 1 and 2, so rows in time order
    // follow the order of the array.
    for (int i = 0; i < 3; ++i)
      lines += fmt::format(R"(m";\ DROP\ DATABASE\ "keep";\ SELECT\ "x\y,ho"st;={} us"a\ge={} {})"
                           "\n",
                           points[i].first, points[i].second, now - (3 - i) * 1'000'000'000LL);
    driver_->write(lines, write);
  }
  static void TearDownTestSuite() {
    // The driver goes first, while the server it talks to is still there.
    driver_.reset();
    server_.reset();
  }

  // Sends a generated statement through the real driver. An exception becomes a test failure that
  // shows the SQL, and the empty result lets the caller carry on to its own checks.
  static DriverQueryResult run(const SqlGenerationRequest& request) {
    const std::string sql = generate_smart_sql(request).sql;
    DriverQuery q;
    q.query = sql;
    q.database = kDb;
    try {
      return driver_->query(q);
    } catch (const std::exception& e) {
      // ADD_FAILURE is used because FAIL returns without a value and so cannot be used in a
      // function that returns one.
      ADD_FAILURE() << sql << ": " << e.what();
      return {};
    }
  }

  // Fills in what the statements here have in common; callers add fields, tags, ranges or limits
  // as the kind needs.
  static SqlGenerationRequest request(const char* kind) {
    SqlGenerationRequest r;
    r.sql_type = kind;
    r.database = kDb;
    r.measurement = kMeasurement;
    return r;
  }

  // Empty rows and rows whose first cell is not text are skipped, not reported.
  static std::vector<std::string> first_cells(const DriverQueryResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.first_rows())
      if (!row.empty() && row[0].is_string()) out.emplace_back(row[0].as_string());
    return out;
  }

  // Static because the suite's set-up and tear-down are static functions, and inline so that they
  // can be defined inside the class.
  static inline std::unique_ptr<peers::Influxd> server_;
  static inline std::shared_ptr<InfluxDBV1Driver> driver_;
};

TEST_F(QueryAssistOnInfluxd, HostileNamesAreReadAsNames) {
  // Three points were written, so three rows show that the whole name reached the server as one
  // measurement.
  EXPECT_EQ(run(request("select_all")).first_rows().size(), 3u);
  EXPECT_EQ(run(request("describe_measurement")).first_rows().size(), 1u);

  auto fields = request("select_fields");
  fields.fields = std::vector<std::string>{kField, kTag};
  auto selected = run(fields);
  // A semicolon taken as a separator would have produced more than one statement result.
  ASSERT_EQ(selected.statements.size(), 1u);
  ASSERT_TRUE(selected.statements[0].series);
  // The server puts time first, and the names come back exactly as written, without escapes.
  ASSERT_EQ(selected.statements[0].series->at(0).columns,
            (std::vector<std::string>{"time", kField, kTag}));
  // Row 1 is the second point in time, and column 1 is the field after time: 2.5.
  EXPECT_EQ(selected.first_rows().at(1).at(1).to_number<double>(), 2.5);

  auto count = run(request("count_records"));
  ASSERT_EQ(count.first_rows().size(), 1u);
  // The count stands in the last column, after time.
  EXPECT_EQ(count.first_rows()[0].back().to_number<double>(), 3.0);

  EXPECT_EQ(first_cells(run(request("show_tag_keys"))), std::vector<std::string>{kTag});
  EXPECT_EQ(first_cells(run(request("show_field_keys"))), std::vector<std::string>{kField});

  auto values = request("show_tag_values");
  values.tags = std::vector<std::string>{kTag};
  auto tag_values = run(values);
  ASSERT_EQ(tag_values.first_rows().size(), 2u);
  // Each row holds the key and then the value, hence column 1. The text is compared as JSON, so
  // its quotes are part of it.
  EXPECT_EQ(json::write_value(tag_values.first_rows()[1].at(1)), R"("b")");

  auto measurements = run(request("show_measurements"));
  EXPECT_EQ(first_cells(measurements), std::vector<std::string>{kMeasurement});

  auto sum = request("aggregation");
  // The field name goes in raw inside the call, so the generator has to find and quote it between
  // the parentheses.
  sum.fields = std::vector<std::string>{std::string("SUM(") + kField + ")"};
  sum.group_by = std::vector<std::string>{kTag};
  auto grouped = run(sum);
  // One series per value of the hostile tag, each named by it.
  ASSERT_TRUE(grouped.statements.at(0).series);
  const auto& groups = *grouped.statements[0].series;
  ASSERT_EQ(groups.size(), 2u);
  // One row from each of the two series.
  EXPECT_EQ(grouped.row_count, 2u);
  EXPECT_EQ(groups[0].tags, (std::map<std::string, std::string>{{kTag, "a"}}));
  // 1.5 + 3.5, the two points tagged "a".
  EXPECT_EQ(groups[0].values.at(0).back().to_number<double>(), 5.0);
  EXPECT_EQ(groups[1].tags, (std::map<std::string, std::string>{{kTag, "b"}}));
  EXPECT_EQ(groups[1].values.at(0).back().to_number<double>(), 2.5);

  const auto databases = driver_->list_databases();
  // The final proof that none of the statements above ran the embedded DROP.
  EXPECT_NE(std::find(databases.begin(), databases.end(), kKeep), databases.end());
}

TEST_F(QueryAssistOnInfluxd, TimeBounds) {
  // Uses the action of the second menu entry as the request, so the menu's JSON and its decoding
  // are tested together with the generated SQL.
  auto recent = json::from_value<SqlGenerationRequest>(
      measurement_context_menu(kDb, kMeasurement).at(1).at("action"));
  EXPECT_EQ(run(recent).first_rows().size(), 3u);

  auto range = request("time_series");
  // The range covers all three points, so it is the limit of 2 that decides the row count.
  range.time_range = SqlTimeRange{"2000-01-01T00:00:00Z", "2200-01-01T00:00:00Z"};
  range.limit = 2;
  EXPECT_EQ(run(range).first_rows().size(), 2u);

  // A bound that tries to close its literal stays inside it and the server refuses the time.
  range.time_range =
      SqlTimeRange{"2000-01-01T00:00:00Z' OR time > '1970-01-01T00:00:00Z", "2200-01-01T00:00:00Z"};
  // Queries the driver directly: run() would catch the expected exception and record it as a
  // failure.
  DriverQuery q;
  q.query = generate_smart_sql(range).sql;
  q.database = kDb;
  EXPECT_THROW(driver_->query(q), std::exception) << q.query;
}

// The completion words of the query editor, with the server's names after the keywords.
TEST_F(QueryAssistOnInfluxd, SuggestionsNameTheServersDatabasesAndMeasurements) {
  app::ServiceRegistry registry;
  auto encryption = std::make_shared<utils::EncryptionService>(
      utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
  // No stored connections are needed, as the one used here is put straight into the manager below.
  auto connections =
      std::make_shared<ConnectionService>(encryption, "/nonexistent/connections.json");
  auto config = server_->config();
  // The id that the requests pass as connectionId.
  config.id = "live";
  connections->manager()->add_connection_client(config);

  app::ServiceRegistry without_service;
  registry.add(connections);
  auto suggest = [&](boost::json::object args, app::ServiceRegistry& services) {
    auto command = commands::query_suggestions_commands().at(0);
    EXPECT_EQ(command.name, "get_query_suggestions");
    // The context is given a pointer to this value, so it has to stay alive until the handler has
    // returned.
    boost::json::value value(std::move(args));
    app::CommandContext c(command.name, &value, "main", services);
    // The handler answers with JSON text. The array is taken by value, so it outlives the parsed
    // temporary.
    const auto answer = json::parse_value(command.handler(c)).as_array();
    std::vector<std::string> out;
    for (const auto& v : answer) out.emplace_back(v.as_string());
    return out;
  };
  using Names = std::vector<std::string>;
  // The keywords that begin with "sh", in the order the command gives them; the cases without
  // server names expect exactly this list.
  const Names show = {"SHOW DATABASES",     "SHOW MEASUREMENTS",       "SHOW TIMESERIES",
                      "SHOW DEVICES",       "SHOW FIELD KEYS",         "SHOW TAG KEYS",
                      "SHOW STORAGE GROUP", "SHOW RETENTION POLICIES", "SHOW SERIES",
                      "SHOW STATS"};

  // Matching goes by prefix and ignores case: "M" finds the measurement, but not SHOW
  // MEASUREMENTS, which only contains the letter.
  EXPECT_EQ(suggest({{"connectionId", "live"}, {"database", kDb}, {"partialQuery", "M"}}, registry),
            Names{kMeasurement});
  // Without a database the server's database names are offered in place of measurements; null
  // counts the same as leaving the key out.
  EXPECT_EQ(suggest({{"connectionId", "live"}, {"database", nullptr}, {"partialQuery", "qA\""}},
                    registry),
            Names{kDb});
  EXPECT_EQ(suggest({{"connectionId", "live"}, {"partialQuery", "KEE"}}, registry), Names{"keep"});
  // Quotes, semicolons and spaces in the typed text are compared literally, while "drop" still
  // matches DROP.
  EXPECT_EQ(suggest({{"connectionId", "live"}, {"database", kDb}, {"partialQuery", "m\"; drop"}},
                    registry),
            Names{kMeasurement});
  const auto all =
      suggest({{"connectionId", "live"}, {"database", kDb}, {"partialQuery", ""}}, registry);
  // An empty prefix matches every word. SHOW STATS at index 18 closes the 19 keywords, which
  // leaves index 19 for the single measurement of kDb.
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[0], "SELECT");
  EXPECT_EQ(all[18], "SHOW STATS");

  // A database the server does not have, an unknown connection and a missing service only
  // leave the names out.
  EXPECT_EQ(
      suggest({{"connectionId", "live"}, {"database", "nope"}, {"partialQuery", "sh"}}, registry),
      show);
  EXPECT_EQ(
      suggest({{"connectionId", "other"}, {"database", kDb}, {"partialQuery", "sh"}}, registry),
      show);
  // This registry holds no connection service at all, and the command still answers with the
  // keywords instead of throwing.
  EXPECT_EQ(suggest({{"connectionId", "live"}, {"partialQuery", "sh"}}, without_service), show);
}

}  // namespace
}  // namespace quorvanta::services
