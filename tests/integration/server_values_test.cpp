// Values at the edges of their types, from the Flight SQL peer (Float64 and Float32 columns) and
// the IoTDB server (DOUBLE, FLOAT and TIMESTAMP series), through execute_query and the CSV, JSON
// and Excel exports, each compared with the value the peer holds: −0, the 32-bit floats 0.1,
// 1.1, 3.4028235e38 and 1e-45 in their shortest form, NaN and the infinities kept apart from
// null, which stays empty.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "app/application.hpp"
#include "app/setup_steps.hpp"
#include "integration/core.hpp"
#include "integration/flight_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta {
namespace {

using namespace std::chrono_literals;

// The rows both peers hold, the double column first: as the export files write each value.
// The 32-bit floats are their shortest texts; the last float is −0.
const std::vector<std::vector<std::string>> kCsvCells = {
    {"-0.0", "0.1"},        {"NaN", "1.1"}, {"Infinity", "3.4028235e38"},
    {"-Infinity", "1e-45"}, {"", ""},       {"0.1", "-0.0"},
};

class ServerValues : public ::testing::Test, public test_support::Core {
 protected:
  void SetUp() override {
    services.add(std::make_shared<app::SettingsStorage>(models::AppSettings{}));
    services.add(std::make_shared<services::PerformanceStats>());
    services.add(std::make_shared<services::QueryHistoryStore>());
    app::register_query_executor(services);

    models::ConnectionConfig v3;
    v3.id = "v3";
    v3.name = "flight";
    v3.host = "127.0.0.1";
    v3.port = flight_.port();
    v3.timeout = 10;
    v3.version = "3.x";
    v3.v2_config = models::InfluxDBV2Config{peers::kFlightToken, "org",
                                            std::string(peers::kFlightDatabase), false};
    connections->manager()->add_connection_client(v3);
    auto io = iotdb_.config();
    io.id = "io";
    connections->manager()->add_connection_client(io);
  }

  static peers::FakeIoTDBOptions iotdb_options() {
    // The same values as the Flight peer's edge_values, and a TIMESTAMP series beside them.
    peers::FakeIoTDBOptions o;
    o.state = json::parse_value(R"({
      "databases": ["root.vals"],
      "timeseries": [{"path": "root.vals.d1.d", "type": "DOUBLE"},
                     {"path": "root.vals.d1.f", "type": "FLOAT"},
                     {"path": "root.vals.d1.at", "type": "TIMESTAMP"}],
      "data": {"root.vals.d1": {
        "times": [1, 2, 3, 4, 5, 6],
        "values": {"d": [-0.0, "NaN", "Infinity", "-Infinity", null, 0.1],
                   "f": [0.1, 1.1, 3.4028235e38, 1e-45, null, -0.0],
                   "at": [1700000000000, 1700000000120, null, -1, 253402300799999,
                          253402300800000]}}}
    })")
                  .as_object();
    return o;
  }

  std::string export_to(const std::string& connection, const std::string& database,
                        const std::string& query, const char* format, const char* file) {
    const auto path = dir.path() / file;
    const auto answer = value(
        "export_query_data",
        fmt::format(R"({{"request":{{"connection_id":{},"database":{},"query":{},"format":"{}",)"
                    R"("file_path":{},"options":null}}}})",
                    json::write(connection), json::write(database), json::write(query), format,
                    json::write(path.string())));
    EXPECT_EQ(answer.at("success"), true) << answer;
    EXPECT_EQ(answer.at("row_count"), 6) << answer;
    return path.string();
  }

  // The export's CSV rows after its header, each cell as written.
  static std::vector<std::vector<std::string>> csv_cells(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(peers::read_file(path));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::size_t start = 0;
      for (std::size_t at = line.find(','); at != std::string::npos; at = line.find(',', start)) {
        cells.push_back(line.substr(start, at - start));
        start = at + 1;
      }
      cells.push_back(line.substr(start));
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  peers::FlightPeer flight_;
  peers::FakeIoTDB iotdb_{iotdb_options()};
};

TEST_F(ServerValues, EveryRoadWritesTheValuesThePeersHold) {
  struct Road {
    std::string connection, database, query;
    std::size_t first;  // the column of the doubles; the floats follow
  };
  const Road roads[] = {
      {"v3", peers::kFlightDatabase, "SELECT edge_values", 0},
      {"io", "root.vals", "SELECT d, f FROM root.vals.d1", 1},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.query);
    // CSV: the texts themselves; the IoTDB file leads with its Time column.
    const auto csv = csv_cells(export_to(r.connection, r.database, r.query, "Csv", "v.csv"));
    ASSERT_EQ(csv.size(), kCsvCells.size());
    for (std::size_t i = 0; i < csv.size(); ++i) {
      ASSERT_EQ(csv[i].size(), r.first + 2) << i;
      EXPECT_EQ(std::vector<std::string>(csv[i].begin() + static_cast<long>(r.first), csv[i].end()),
                kCsvCells[i])
          << "row " << i;
    }

    // JSON: numbers as numbers, the three JSON has none for as texts, null as null.
    const auto json_rows = json::parse_value(peers::read_file(export_to(r.connection, r.database,
                                                                        r.query, "Json", "v.json")))
                               .as_array();
    ASSERT_EQ(json_rows.size(), kCsvCells.size());
    for (std::size_t i = 0; i < json_rows.size(); ++i) {
      const auto& row = json_rows[i].as_array();
      for (std::size_t c = 0; c < 2; ++c) {
        const auto& cell = row.at(r.first + c);
        const std::string& want = kCsvCells[i][c];
        if (want.empty()) {
          EXPECT_TRUE(cell.is_null()) << i << "/" << c << " " << cell;
        } else if (want == "NaN" || want.ends_with("Infinity")) {
          EXPECT_EQ(cell, boost::json::value(want)) << i << "/" << c;
        } else {
          ASSERT_TRUE(cell.is_double()) << i << "/" << c << " " << cell;
          EXPECT_EQ(json::write_value(cell), want) << i << "/" << c;
        }
      }
    }

    // Excel: every value as the same text, read back by openpyxl.
    const auto xlsx = export_to(r.connection, r.database, r.query, "Excel", "v.xlsx");
    boost::json::array expected;
    for (const auto& row : kCsvCells) {
      boost::json::array cells;
      for (const auto& cell : row)
        cells.push_back(cell.empty() ? boost::json::value(nullptr) : boost::json::value(cell));
      expected.push_back(std::move(cells));
    }
    peers::write_file(dir.path() / "expected.json", json::write_value(expected));
    const std::string script = fmt::format(
        "import json, sys, openpyxl\n"
        "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
        "rows = [[c.value for c in r][{0}:{0} + 2] for r in ws.iter_rows(min_row=2)]\n"
        "want = json.load(open(sys.argv[2]))\n"
        "assert rows == want, (rows, want)\n"
        "print('excel ok')\n",
        r.first);
    peers::write_file(dir.path() / "check.py", script);
    peers::ChildProcess python({"/usr/bin/python3", (dir.path() / "check.py").string(), xlsx,
                                (dir.path() / "expected.json").string()},
                               {}, dir.path() / "check.log");
    EXPECT_EQ(python.wait_exit(60s), 0) << python.log_text();
    EXPECT_NE(python.log_text().find("excel ok"), std::string::npos) << python.log_text();
  }
}

TEST_F(ServerValues, TheAnswerKeepsItsFormAndShowsFloatsInTheirOwnDigits) {
  // The full answer still writes null where JSON has no number; the floats keep their digits.
  const auto answer = [&](const std::string& connection, const std::string& database,
                          const std::string& query) {
    const auto reply =
        call("execute_query",
             fmt::format(R"({{"request":{{"connectionId":{},"database":{},"query":{}}}}})",
                         json::write(connection), json::write(database), json::write(query)));
    EXPECT_TRUE(reply.ok) << reply.json.substr(0, 300);
    return json::parse_value(reply.json);
  };
  const auto v3 = answer("v3", peers::kFlightDatabase, "SELECT edge_values");
  EXPECT_EQ(json::write_value(v3.at("results").at(0).at("series").at(0).at("values")),
            "[[-0.0,0.1],[null,1.1],[null,3.4028235e38],[null,1e-45],[null,null],[0.1,-0.0]]");

  // IoTDB: a TIMESTAMP series reads as the times beside it, in UTC; one past the year 9999
  // stays a number.
  const auto io = answer("io", "root.vals", "SELECT f, at FROM root.vals.d1");
  EXPECT_EQ(json::write_value(io.at("results").at(0).at("series").at(0).at("values")),
            R"([[1,0.1,"2023-11-14T22:13:20Z"],[2,1.1,"2023-11-14T22:13:20.12Z"],)"
            R"([3,3.4028235e38,null],[4,1e-45,"1969-12-31T23:59:59.999Z"],)"
            R"([5,null,"9999-12-31T23:59:59.999Z"],[6,-0.0,253402300800000]])");
}

}  // namespace
}  // namespace quorvanta
