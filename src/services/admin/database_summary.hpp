#pragma once
// The summaries of one database or table: the point and series counts of a database and a
// table's statistics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/query_result.hpp"
#include "models/structure.hpp"
#include "services/admin/table_statements.hpp"
#include "services/data_transfer/export_error.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services {

struct DatabaseStats {
  std::string name;
  std::uint64_t size = 0;  // data points of the first ten measurements
  std::uint64_t series_count = 0;
  std::uint64_t measurement_count = 0;
  std::vector<models::RetentionPolicy> retention_policies;
  std::optional<std::string> last_write;
};

// On IoTDB the devices and timeseries below the storage group are counted by the server
// (COUNT DEVICES and COUNT TIMESERIES of its descendants), and the points of the first ten
// devices are the sum of their per-series counts; a storage group outside the path grammar is
// refused as "获取测量列表失败: 无效的存储组路径: {}".
DatabaseStats collect_database_stats(const database::DatabaseClient& client,
                                     const std::string& database);

// The counts of an IoTDB COUNT or SELECT COUNT answer: the cells of its first row under a
// column named count(...), in column order, each a whole number of at least 0 (0 otherwise).
std::vector<std::uint64_t> iotdb_counts(const models::QueryResult& result);

// The count cells of a first row: the largest of the cells after the first (COUNT(*) counts each
// field apart). The database statistics read each as a JSON integer or a text of decimal digits
// (one leading "+" allowed) that fits 64 bits; the table statistics read integers only, a
// positive one beyond the signed range not counted.
std::uint64_t point_count_cell(const std::vector<models::Row>& rows);
std::int64_t signed_count_cell(const std::vector<models::Row>& rows);

// The table's summary as a free value (keys written sorted). Past the refusal of an IoTDB
// path it never fails: a failed statement only leaves its part at the fallback value. An IoTDB
// answer holds one count per series and no time: its first count is the table's.
boost::json::value collect_table_statistics(const database::DatabaseClient& client,
                                            const std::string& database, const std::string& table);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::DatabaseStats);
