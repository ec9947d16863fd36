/*
 * Turns what a database server tells about one database into a single JSON object, stamped with
 * the export time. The kind of client picks one of three routes: object storage answers with a
 * fixed notice and sends nothing, IoTDB needs one listing, and InfluxDB needs a listing of
 * measurements followed by further statements for their keys and the retention policies. The rows
 * pass through the same small cell helpers, so a row without a text name is left out and an odd
 * cell gets a fallback. A failure of either main listing ends the export with an ExportError, so
 * no half-built object is returned.
 */
#include "services/admin/database_metadata.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "services/admin/answer_cells.hpp"
#include "services/admin/table_statements.hpp"

namespace quorvanta::services {
namespace {

using database::influxdb::quote_identifier;
using namespace answer_cells;

[[noreturn]] void fail(const std::string& text) {
  throw ExportError(text);
}

// The first cell when it is a text ("" otherwise).
std::string text_or_empty(const models::Row& row, std::size_t i) {
  // No cell, a JSON null or a number all give the empty text, so a short row still fills its
  // object.
  const auto* c = cell(row, i);
  return c && c->is_string() ? std::string(c->get_string()) : std::string();
}
// Must be asked before row[0] is read as a name: indexing an empty row is undefined, and
// get_string() needs a text cell.
bool counted(const models::Row& row) {
  return !row.empty() && row[0].is_string();
}

}  // namespace

boost::json::value collect_database_metadata(const database::DatabaseClient& client,
                                             const std::string& database,
                                             time::Timestamp exported_at) {
  const std::string stamp = time::format_rfc3339(exported_at, time::Offset::PlusZero);
  boost::json::object out;
  out["exportedAt"] = stamp;

  if (is_object_storage(client)) {
    out["bucket"] = database;
    out["message"] = "Object storage metadata export not yet implemented";
    out["type"] = "ObjectStorage";
    return out;
  }

  if (is_iotdb(client)) {
    std::string below;
    try {
      // Checked ahead of the request, so a bad path never becomes part of a statement. The path
      // error's own text follows the listing phrase, giving two phrases in one message.
      below = iotdb_descendants(database);
    } catch (const IoTDBPathError& e) {
      fail(fmt::format("获取时间序列失败: {}", e.what()));
    }
    std::vector<models::Row> rows;
    try {
      // For root.sg the statement is SHOW TIMESERIES root.sg.**; the path names the group, so no
      // database goes with the call.
      rows =
          first_series_rows(client.execute_client_query("SHOW TIMESERIES " + below, std::nullopt));
    } catch (const std::exception& e) {
      fail(fmt::format("获取时间序列失败: {}", e.what()));
    }
    boost::json::array timeseries;
    for (const auto& row : rows) {
      if (!counted(row)) continue;
      boost::json::object ts;
      // The indexes follow the server's column order: name 0, alias 1, storage group 2, data type
      // 3, encoding 4.
      ts["alias"] = text_or_empty(row, 1);
      ts["dataType"] = text_or_empty(row, 3);
      ts["database"] = text_or_empty(row, 2);
      ts["encoding"] = text_or_empty(row, 4);
      ts["name"] = row[0];
      timeseries.push_back(std::move(ts));
    }
    out["storageGroup"] = database;
    out["timeseries"] = std::move(timeseries);
    out["type"] = "IoTDB";
    return out;
  }

  const std::string quoted_db = quote_identifier(database);
  std::vector<models::Row> measurement_rows;
  try {
    measurement_rows = first_series_rows(
        client.execute_client_query(fmt::format("SHOW MEASUREMENTS ON {}", quoted_db), database));
  } catch (const std::exception& e) {
    fail(fmt::format("获取测量值失败: {}", e.what()));
  }

  boost::json::array measurements;
  for (const auto& row : measurement_rows) {
    if (!counted(row)) continue;
    const std::string name(row[0].get_string());
    const std::string quoted = quote_identifier(name);
    boost::json::array fields;
    // Two statements are asked per measurement, this one and the tag keys below, so three
    // measurements take 1 + 2 * 3 + 1 = 8 in all, counting the listing and the policies.
    for (const auto& f : rows_or_empty(
             client, fmt::format("SHOW FIELD KEYS ON {} FROM {}", quoted_db, quoted), database)) {
      if (!counted(f)) continue;
      const auto* type = cell(f, 1);
      boost::json::object field_object;
      field_object["name"] = f[0];
      field_object["type"] = type && type->is_string() ? *type : boost::json::value("unknown");
      fields.push_back(std::move(field_object));
    }
    boost::json::array tags;
    for (const auto& t : rows_or_empty(
             client, fmt::format("SHOW TAG KEYS ON {} FROM {}", quoted_db, quoted), database))
      if (counted(t)) tags.push_back(t[0]);
    boost::json::object m;
    m["fields"] = std::move(fields);
    m["name"] = name;
    m["tags"] = std::move(tags);
    measurements.push_back(std::move(m));
  }

  boost::json::array policies;
  for (const auto& row :
       rows_or_empty(client, fmt::format("SHOW RETENTION POLICIES ON {}", quoted_db), database)) {
    if (!counted(row)) continue;
    boost::json::object p;
    // Columns of a policy row: name 0, duration 1, shard group duration 2, replica count 3,
    // default flag 4. Anything but a JSON true counts as not default.
    const auto* is_default = cell(row, 4);
    p["default"] = is_default && is_default->is_bool() && is_default->get_bool();
    p["duration"] = text_or_empty(row, 1);
    p["name"] = row[0];
    // Stays 0 when the cell is absent or no integer. An unsigned cell is cast only up to
    // 9223372036854775807; one more would not fit the signed type and leaves 0.
    std::int64_t replicas = 0;
    if (const auto* r = cell(row, 3)) {
      if (r->is_int64())
        replicas = r->get_int64();
      else if (r->is_uint64() && r->get_uint64() <= static_cast<std::uint64_t>(
                                                        std::numeric_limits<std::int64_t>::max()))
        replicas = static_cast<std::int64_t>(r->get_uint64());
    }
    p["replicaN"] = replicas;
    p["shardGroupDuration"] = text_or_empty(row, 2);
    policies.push_back(std::move(p));
  }

  out["database"] = database;
  out["measurements"] = std::move(measurements);
  out["retentionPolicies"] = std::move(policies);
  out["type"] = "InfluxDB";
  return out;
}

}  // namespace quorvanta::services
