/*
 * Gathers point, series and measurement counts by sending count and listing statements through a
 * DatabaseClient and reading single cells of the answers. For a database, the retention policies
 * are read first, then one of two counters, chosen by the kind of the client, fills the same
 * DatabaseStats. A failure to read the policies or to count the measurements ends the call with an
 * ExportError, while a failure in the later steps is logged and leaves a smaller or zero number.
 * For a table, the answers go into a free JSON object whose keys differ by client kind.
 */
#include "services/admin/database_summary.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "database/iotdb/answer_columns.hpp"
#include "database/iotdb/path_grammar.hpp"
#include "services/admin/answer_cells.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kDatabase);

namespace {

using namespace quorvanta::services;
using quorvanta::json::field;

constexpr auto kDatabaseStatsFields =
    std::make_tuple(field("name", &DatabaseStats::name), field("size", &DatabaseStats::size),
                    field("series_count", &DatabaseStats::series_count),
                    field("measurement_count", &DatabaseStats::measurement_count),
                    field("retention_policies", &DatabaseStats::retention_policies),
                    field("last_write", &DatabaseStats::last_write));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::DatabaseStats, "DatabaseStats", kDatabaseStatsFields)

namespace quorvanta::services {
namespace {

using database::influxdb::quote_identifier;
using namespace answer_cells;

// Never returns, so a catch block that ends in it cannot fall through to code that needs the value
// that was not read.
[[noreturn]] void fail(const std::string& text) {
  throw ExportError(text);
}

// Digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> decimal_text(std::string_view text) {
  // std::from_chars takes no leading plus sign, so one is cut off here: "+7" gives 7, while "++7"
  // still begins with a plus and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must reach the end of the text: "12.0" stops at the point and gives nothing. A number
  // beyond 64 bits sets ec, and a minus sign is no digit for an unsigned value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text under "time" of the first row of the first series, when there is one.
boost::json::value first_time_cell(const models::QueryResult& result) {
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return nullptr;
  const models::Series& series = result.results[0].series->front();
  if (series.values.empty()) return nullptr;
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    // The first column named "time" decides alone. When its cell is missing or is no text, such as
    // an integer timestamp, the result is null and later columns are not tried.
    if (series.columns[i] != "time") continue;
    const auto* c = cell(series.values.front(), i);
    if (c && c->is_string()) return *c;
    return nullptr;
  }
  return nullptr;
}

// Turns any failure of the statement into null, so that one unreadable time leaves the other parts
// of a table's summary intact.
boost::json::value time_or_null(const database::DatabaseClient& client,
                                const std::string& statement, const std::string& database) {
  try {
    return first_time_cell(client.execute_client_query(statement, database));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::uint64_t point_count_cell(const std::vector<models::Row>& rows) {
  // InfluxQL's COUNT(*) counts each field apart; every point holds at least one field, so the
  // points are the largest of them.
  std::uint64_t points = 0;
  if (rows.empty()) return 0;
  // The first cell of a COUNT(*) row is its time, so counting begins at the second. A row [time,
  // 5, "8", null] gives 8, and a row with no cells gives 0.
  for (std::size_t i = 1; i < rows.front().size(); ++i) {
    const boost::json::value* c = &rows.front()[i];
    std::uint64_t n = 0;
    // A negative integer counts as 0. Cast to unsigned it would wrap to a huge number and win the
    // maximum.
    if (c->is_int64())
      n = c->get_int64() >= 0 ? static_cast<std::uint64_t>(c->get_int64()) : 0;
    else if (c->is_uint64())
      n = c->get_uint64();
    else if (c->is_string())
      n = decimal_text(c->get_string()).value_or(0);
    points = std::max(points, n);
  }
  return points;
}

std::int64_t signed_count_cell(const std::vector<models::Row>& rows) {
  // The largest per-field count, as for the database's points: the first field may be missing
  // from some of the measurement's points.
  std::optional<std::int64_t> records;
  if (rows.empty()) return 0;
  for (std::size_t i = 1; i < rows.front().size(); ++i) {
    const boost::json::value& c = rows.front()[i];
    // Stays empty for texts, nulls, fractions and unsigned values above the signed range, so such
    // cells are passed over instead of counting as 0. A row [time, null, -3] therefore gives -3
    // here, where point_count_cell gives 0.
    std::optional<std::int64_t> n;
    if (c.is_int64())
      n = c.get_int64();
    else if (c.is_uint64() &&
             c.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      n = static_cast<std::int64_t>(c.get_uint64());
    if (n && (!records || *n > *records)) records = n;
  }
  return records.value_or(0);
}

namespace {

// Bounds the COUNT(*) statements sent for one database, on both kinds of client: a database with
// 25 measurements gets 10 of them, and its size covers just those.
constexpr std::size_t kCountedMeasurements = 10;

void count_influxql_database(const database::DatabaseClient& client, const std::string& database,
                             DatabaseStats& stats) {
  // The measurement count is the one part that must succeed here. The series and point counts
  // below have their own handlers and only log.
  try {
    stats.measurement_count = client.list_client_measurements(database).size();
  } catch (const std::exception& e) {
    fail(fmt::format("获取测量列表失败: {}", e.what()));
  }

  try {
    const auto result = client.execute_client_query(
        fmt::format("SHOW SERIES ON {}", quote_identifier(database)), database);
    // SHOW SERIES answers one row per series, so the row count is the series count. An answer
    // without a row count gives 0.
    stats.series_count = result.row_count.value_or(0);
  } catch (const std::exception& e) {
    QLOG_DEBUG("获取序列数量失败: {}", fmt::format("获取序列数量失败: {}", e.what()));
  }

  try {
    std::vector<std::string> names;
    try {
      // The names are listed again, apart from the first step. A failure this time is rethrown as
      // ExportError, the type the outer handler catches, and so costs the points only, not the
      // whole call.
      names = client.list_client_measurements(database);
    } catch (const std::exception& e) {
      throw ExportError(fmt::format("获取测量列表失败: {}", e.what()));
    }
    if (names.size() > kCountedMeasurements) names.resize(kCountedMeasurements);
    for (const auto& name : names) {
      // Each measurement has its own handler, so one failure adds nothing and the rest are still
      // counted: 100, a failure and 50 give a size of 150.
      try {
        const auto result = client.execute_client_query(
            fmt::format("SELECT COUNT(*) FROM {}", quote_identifier(name)), database);
        stats.size += point_count_cell(result.data.value_or(std::vector<models::Row>{}));
      } catch (const std::exception& e) {
        QLOG_DEBUG("获取测量 {} 的数据点数量失败: {}", name, e.what());
      }
    }
  } catch (const ExportError& e) {
    QLOG_DEBUG("获取数据点数量失败: {}", e.what());
    stats.size = 0;
  }
}

// Suits the answers that hold one number, such as COUNT DEVICES. An answer without a count column
// or without rows gives 0.
std::uint64_t first_count(const models::QueryResult& result) {
  const auto counts = iotdb_counts(result);
  return counts.empty() ? 0 : counts.front();
}

// The device paths of a SHOW DEVICES answer.
std::vector<std::string> device_paths(const models::QueryResult& result) {
  std::vector<std::string> out;
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return out;
  const models::Series& series = result.results[0].series->front();
  // The column is found by its name, so its position in the answer does not matter. Rows whose
  // cell is missing or no text are left out, and the list can be shorter than the answer.
  const auto column = database::iotdb::find_answer_column(series.columns, {"device", "devices"});
  if (!column) return out;
  for (const auto& row : series.values)
    if (const auto* c = cell(row, *column); c && c->is_string()) out.emplace_back(c->get_string());
  return out;
}

// The server counts the devices (the measurements of a storage group) and the timeseries below
// the storage group; the points are those of the first devices it lists.
void count_iotdb_database(const database::DatabaseClient& client, const std::string& database,
                          DatabaseStats& stats) {
  std::string below;
  // The path is built before anything is sent, because every statement below contains it. A
  // refused path carries the same leading phrase as a failed device count, as both mean that the
  // measurements could not be counted.
  try {
    below = iotdb_descendants(database);
  } catch (const IoTDBPathError& e) {
    fail(fmt::format("获取测量列表失败: {}", e.what()));
  }
  try {
    stats.measurement_count =
        first_count(client.execute_client_query("COUNT DEVICES " + below, database));
  } catch (const std::exception& e) {
    fail(fmt::format("获取测量列表失败: {}", e.what()));
  }

  try {
    stats.series_count =
        first_count(client.execute_client_query("COUNT TIMESERIES " + below, database));
  } catch (const std::exception& e) {
    QLOG_DEBUG("获取序列数量失败: {}", fmt::format("获取序列数量失败: {}", e.what()));
  }

  std::vector<std::string> devices;
  try {
    // LIMIT spares the transfer of a long device list. The cut after this block holds the bound
    // even when an answer has more rows than asked for.
    devices = device_paths(client.execute_client_query(
        fmt::format("SHOW DEVICES {} LIMIT {}", below, kCountedMeasurements), database));
  } catch (const std::exception& e) {
    QLOG_DEBUG("获取数据点数量失败: {}", fmt::format("获取测量列表失败: {}", e.what()));
    return;
  }
  if (devices.size() > kCountedMeasurements) devices.resize(kCountedMeasurements);
  for (const auto& device : devices) {
    // The device path comes from an answer and goes into the next statement without quotes, so it
    // has to follow the path grammar. One that does not is logged and skipped, and the loop goes
    // on.
    if (!database::iotdb::is_iotdb_path(device, false)) {
      QLOG_DEBUG("获取测量 {} 的数据点数量失败: {}", device,
                 fmt::format(fmt::runtime(kBadDevicePath), device));
      continue;
    }
    try {
      // IoTDB answers one count for each timeseries, and all of them are added: two series of 100
      // and 80 points give 180. The InfluxQL counter would take the larger one, 100.
      for (const std::uint64_t n :
           iotdb_counts(client.execute_client_query("SELECT COUNT(*) FROM " + device, database)))
        stats.size += n;
    } catch (const std::exception& e) {
      QLOG_DEBUG("获取测量 {} 的数据点数量失败: {}", device, e.what());
    }
  }
}

}  // namespace

std::vector<std::uint64_t> iotdb_counts(const models::QueryResult& result) {
  std::vector<std::uint64_t> out;
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return out;
  const models::Series& series = result.results[0].series->front();
  if (series.values.empty()) return out;
  const models::Row& first = series.values.front();
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    // Columns such as the time are passed over by name. The folded name is compared, so the
    // spelling differences that folding removes do not matter.
    if (!database::iotdb::folded_column_name(series.columns[i]).starts_with("count")) continue;
    const auto* c = cell(first, i);
    std::uint64_t n = 0;
    // A missing, negative or unreadable cell still adds a 0, which keeps one entry per count
    // column. first_count relies on this: its number belongs to the first count column even when
    // that cell is unusable.
    if (c && c->is_int64() && c->get_int64() > 0)
      n = static_cast<std::uint64_t>(c->get_int64());
    else if (c && c->is_uint64())
      n = c->get_uint64();
    else if (c && c->is_string())
      n = decimal_text(c->get_string()).value_or(0);
    out.push_back(n);
  }
  return out;
}

DatabaseStats collect_database_stats(const database::DatabaseClient& client,
                                     const std::string& database) {
  DatabaseStats stats;
  stats.name = database;
  try {
    stats.retention_policies = client.list_client_retention_policies(database);
  } catch (const std::exception& e) {
    fail(fmt::format("获取保留策略失败: {}", e.what()));
  }
  // Every client that is not IoTDB is counted with InfluxQL statements.
  if (is_iotdb(client))
    count_iotdb_database(client, database, stats);
  else
    count_influxql_database(client, database, stats);

  QLOG_INFO("数据库统计信息获取成功: {} (测量: {}, 序列: {}, 数据点: {})", database,
            stats.measurement_count, stats.series_count, stats.size);
  return stats;
}

boost::json::value collect_table_statistics(const database::DatabaseClient& client,
                                            const std::string& database, const std::string& table) {
  boost::json::object out;
  // Answered before any statement is sent; the object holds a fixed message in place of counts.
  if (is_object_storage(client)) {
    out["message"] = "Statistics not yet implemented";
    out["object"] = table;
    out["type"] = "ObjectStorage";
    return out;
  }
  if (is_iotdb(client)) {
    // The table name enters the statement unquoted, so it is checked first. The check stands
    // outside the try block below, and its exception reaches the caller.
    check_iotdb_path(table, kBadDevicePath);
    out["timeseries"] = table;
    std::uint64_t total = 0;
    try {
      // Only the first count is taken: series of 100 and 80 points give 100 here, where the
      // database statistics add 180.
      total = first_count(
          client.execute_client_query(fmt::format("SELECT COUNT(*) FROM {}", table), std::nullopt));
    } catch (const std::exception&) {
    }
    // The total is written as a signed integer, and one above the signed maximum, such as 2^63,
    // becomes 0 instead of a negative number.
    out["totalRecords"] =
        total <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? static_cast<std::int64_t>(total)
            : 0;
    out["type"] = "IoTDB";
    return out;
  }

  const std::string quoted = quote_identifier(table);
  out["database"] = database;
  out["measurement"] = table;
  out["totalRecords"] = signed_count_cell(
      rows_or_empty(client, fmt::format("SELECT COUNT(*) FROM {}", quoted), database));
  // The oldest and the newest point are fetched as single rows in opposite time order, and only
  // their time is kept. An empty measurement gives null for both.
  out["firstTimestamp"] = time_or_null(
      client, fmt::format("SELECT * FROM {} ORDER BY time ASC LIMIT 1", quoted), database);
  out["lastTimestamp"] = time_or_null(
      client, fmt::format("SELECT * FROM {} ORDER BY time DESC LIMIT 1", quoted), database);
  // Each key is one row of the answer, so the number of rows is the number of keys. The tag count
  // below works the same way.
  out["fieldCount"] =
      rows_or_empty(
          client, fmt::format("SHOW FIELD KEYS ON {} FROM {}", quote_identifier(database), quoted),
          database)
          .size();
  out["tagCount"] =
      rows_or_empty(client,
                    fmt::format("SHOW TAG KEYS ON {} FROM {}", quote_identifier(database), quoted),
                    database)
          .size();
  out["type"] = "InfluxDB";
  return out;
}

}  // namespace quorvanta::services
