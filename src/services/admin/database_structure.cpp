/*
 * Builds the statements that browse and change the structure of a database, and shapes the answers
 * for the caller. InfluxQL names go in as quoted identifiers, while IoTDB paths are checked
 * against the path grammar first, and a refusal is thrown as a StructureError. Creating and
 * dropping a database share one routine that differs only in a constant set of texts and leaves
 * the sending to the client. The other statement builders return text for the caller to send,
 * after which result_rows and column_texts pick the rows and names out of the answer. Nothing here
 * keeps state between calls; the tables at the end give the JSON keys of the records.
 */
#include "services/admin/database_structure.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "database/influxdb/client.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "services/query/smart_sql.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace quorvanta::services {
namespace {

using database::influxdb::quote_identifier;

struct ManagementEntry {
  std::string_view name;
  std::string_view statement;
};

// Each statement is listed under a Chinese and an English name. The array size must match the
// rows: with fewer rows than the size, the rest would be entries with an empty name, and a lookup
// of "" would find one and return an empty statement.
constexpr std::array<ManagementEntry, 10> kManagementEntries{{
    {"函数管理", "SHOW FUNCTIONS"},
    {"function_management", "SHOW FUNCTIONS"},
    {"配置管理", "SHOW VARIABLES"},
    {"config_management", "SHOW VARIABLES"},
    {"版本信息", "SHOW VERSION"},
    {"version_info", "SHOW VERSION"},
    {"存储组管理", "SHOW STORAGE GROUP"},
    {"storage_group_management", "SHOW STORAGE GROUP"},
    {"时间序列管理", "SHOW TIMESERIES"},
    {"timeseries_management", "SHOW TIMESERIES"},
}};

// The texts of one database operation, which create and drop share.
struct DatabaseChange {
  std::string_view verb;        // CREATE or DROP
  std::string_view client_log;  // "创建数据库: {}"
  std::string_view done_log;    // "数据库 '{}' 创建成功"
  std::string_view failure;     // "创建数据库失败: {}"
  std::string_view v2_refusal;
  std::string_view iotdb_statement;  // "CREATE STORAGE GROUP root."
  std::string_view s3_refusal;
};

// The values are matched to the members by position and nearly all are plain texts, so two swapped
// lines would still compile and show the wrong message. Keep the order of DatabaseChange, here and
// in kDrop.
constexpr DatabaseChange kCreate{
    "CREATE",
    "创建数据库: {}",
    "数据库 '{}' 创建成功",
    "创建数据库失败: {}",
    "InfluxDB 2.x/3.x 不支持创建数据库，请使用存储桶管理",
    "CREATE STORAGE GROUP root.",
    "S3客户端不支持创建数据库操作",
};

// The IoTDB verb is DELETE, not DROP, which is why the whole statement start is stored instead of
// being built from the verb.
constexpr DatabaseChange kDrop{
    "DROP",
    "删除数据库: {}",
    "数据库 '{}' 删除成功",
    "删除数据库失败: {}",
    "InfluxDB 2.x/3.x 不支持删除数据库，请使用存储桶管理",
    "DELETE STORAGE GROUP root.",
    "S3客户端不支持删除数据库操作",
};

// Checks the name, prepares the IoTDB statement if one is needed, then lets the client make the
// change. The blank check comes first and holds for every kind of client; the stricter node check
// applies to IoTDB alone.
void change_database(const database::DatabaseClient& client, const std::string& name,
                     const DatabaseChange& change) {
  // An empty name would reach the server as the statement's own error, or as nothing.
  if (text::trim_unicode(name).empty()) throw StructureError("数据库名称不能为空");
  // Stays empty for any other client. For IoTDB the constant already ends in "root.", so the name
  // sales gives CREATE STORAGE GROUP root.sales.
  std::string iotdb_statement;
  if (client.db_type() == models::DbType::IoTDB) {
    check_storage_group_name(name);
    // A name outside the node grammar (sg-1, or sg1,sg2 that a DELETE reads as a list) goes
    // between backquotes, so it stays the one node it was checked to be.
    iotdb_statement = std::string(change.iotdb_statement) + iotdb_path(name);
  }
  // This is the client's own DatabaseChange, not the struct above, and its order differs: the S3
  // refusal follows the 2.x one directly, and the IoTDB statement is passed as a separate
  // argument.
  const database::DatabaseChange texts{change.verb,        change.client_log, change.done_log,
                                       change.failure,     change.v2_refusal, change.s3_refusal,
                                       "IoTDB客户端未连接"};
  try {
    client.change_client_database(name, texts, iotdb_statement);
  } catch (const database::ClientRefusal& e) {
    // A refusal by the client becomes the error type of this layer with its text unchanged. Other
    // exceptions pass through as they are.
    throw StructureError(e.what());
  }
}

// Durations are written into the statement without quotes, so this check is what keeps other text
// out of it. Both policy builders call it before they format anything; what names the faulty
// setting in the message.
void check_duration(std::string_view duration, std::string_view what) {
  if (!database::influxdb::is_influxql_duration(duration))
    throw StructureError(fmt::format("{}无效: {}（应为 INF 或 InfluxQL 时长，如 30d、1h30m）", what,
                                     text::debug_quote(duration)));
}

constexpr std::string_view kBadGroupPath = "无效的存储组路径: {}";
constexpr std::string_view kBadDevicePath = "无效的设备路径: {}";

// A path of a listing statement, where wildcards stand as patterns.
void check_listing_path(std::string_view path, std::string_view refusal) {
  // The refusal arrives as a parameter, so its format cannot be checked at compile time and needs
  // fmt::runtime. Each such text may hold one placeholder, as a second would throw while the
  // message is being built.
  if (!is_iotdb_path(path, true)) throw StructureError(fmt::format(fmt::runtime(refusal), path));
}

// The device path of a measurement below a storage group, checked with the group.
std::string device_path(std::string_view database, std::string_view measurement) {
  // Checking the group before the joined path makes a bad database report itself as a bad group
  // and not as a bad device. Only then is the whole path tested, so root.sg and d1 give
  // root.sg.d1.
  check_listing_path(database, kBadGroupPath);
  std::string path = fmt::format("{}.{}", database, measurement);
  check_listing_path(path, kBadDevicePath);
  return path;
}

// The range from '\t' to '\r' covers the codes 9 to 13: tab, line feed, vertical tab, form feed
// and carriage return.
bool is_blank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// Splits off names by prefix, not by equality, so _internal_copy is removed along with _internal.
// The kept names stay in their order, and the number removed is reported so that the caller can
// tell a filtered list from a short one.
FilteredDatabases filter_internal_databases(std::vector<std::string> names) {
  FilteredDatabases out;
  out.kept.reserve(names.size());
  for (auto& name : names) {
    if (name.starts_with("_internal"))
      ++out.removed;
    else
      out.kept.push_back(std::move(name));
  }
  return out;
}

// A dot would add a path level and a star would act as a wildcard, so either could make the
// statement reach another group than the one named. Returns quietly for a good name and throws for
// a bad one.
void check_storage_group_name(std::string_view name) {
  bool bad = name.empty();
  // The unsigned type matters: as signed chars, the bytes of a Chinese name would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : name)
    if (c == '.' || c == '*' || c < 0x20 || c == 0x7f || is_blank(c)) bad = true;
  // Blanks outside ASCII (U+00A0, U+3000 ...) count too.
  if (!bad && text::trim_unicode(name).size() != name.size()) bad = true;
  if (bad)
    throw StructureError(
        fmt::format("存储组名称无效: {}（必须是 root 下的单个路径节点，不能为空，"
                    "不能包含 .、* 或空白）",
                    text::debug_quote(name)));
}

void create_database(const database::DatabaseClient& client, const std::string& name) {
  change_database(client, name, kCreate);
}

void drop_database(const database::DatabaseClient& client, const std::string& name) {
  change_database(client, name, kDrop);
}

std::string fetch_influxql_body_v1(const database::InfluxDB1xClient& client,
                                   std::string_view statement) {
  return client.query_client().send(statement).body;
}

DatabaseInfo make_database_info(std::string name,
                                std::vector<models::RetentionPolicy> retention_policies,
                                const std::vector<std::string>& measurements) {
  DatabaseInfo info;
  info.name = std::move(name);
  info.retention_policies = std::move(retention_policies);
  info.measurements.reserve(measurements.size());
  // Only the name is known from a listing, so the other four members are left value-initialised.
  for (const auto& m : measurements) info.measurements.push_back(Measurement{m, {}, {}, {}, {}});
  return info;
}

// Names are quoted and durations checked, so both can stand in the text. The CREATE grammar
// demands a replication count, hence the 1 when none is given, and takes the optional clauses in
// this order. With name week, database metrics and duration 7d the result is CREATE RETENTION
// POLICY "week" ON "metrics" DURATION 7d REPLICATION 1.
std::string create_retention_policy_statement(const RetentionPolicyConfig& config) {
  check_duration(config.duration, "保留策略时长");
  if (config.shard_duration) check_duration(*config.shard_duration, "分片组时长");
  std::string statement = fmt::format(
      "CREATE RETENTION POLICY {} ON {} DURATION {} REPLICATION {}", quote_identifier(config.name),
      quote_identifier(config.database), config.duration, config.replica_n.value_or(1));
  if (config.shard_duration) statement += " SHARD DURATION " + *config.shard_duration;
  if (config.is_default.value_or(false)) statement += " DEFAULT";
  return statement;
}

// Unlike creation, an absent replica count or shard duration is left out, and the server then
// keeps its current value. A default flag of false adds nothing either: InfluxQL has no clause to
// take the default away, which happens when another policy becomes the default.
std::string alter_retention_policy_statement(const RetentionPolicyConfig& config) {
  check_duration(config.duration, "保留策略时长");
  if (config.shard_duration) check_duration(*config.shard_duration, "分片组时长");
  std::string statement =
      fmt::format("ALTER RETENTION POLICY {} ON {} DURATION {}", quote_identifier(config.name),
                  quote_identifier(config.database), config.duration);
  if (config.shard_duration) statement += " SHARD DURATION " + *config.shard_duration;
  if (config.replica_n) statement += fmt::format(" REPLICATION {}", *config.replica_n);
  if (config.is_default.value_or(false)) statement += " DEFAULT";
  return statement;
}

std::string drop_retention_policy_statement(std::string_view database, std::string_view name) {
  return fmt::format("DROP RETENTION POLICY {} ON {}", quote_identifier(name),
                     quote_identifier(database));
}

// The match is exact and case-sensitive. The caller gets a copy, so it may outlive the list;
// nothing is returned when no policy has the name.
std::optional<models::RetentionPolicy> find_retention_policy(
    const std::vector<models::RetentionPolicy>& policies, std::string_view name) {
  for (const auto& p : policies)
    if (p.name == name) return p;
  return std::nullopt;
}

bool is_management_node_type(std::string_view name) {
  // Asking the lookup itself keeps the two answers in step when the table changes.
  return management_node_statement(name).has_value();
}

// The returned view points at a string literal, so it stays valid for the whole run of the
// program.
std::optional<std::string_view> management_node_statement(std::string_view name) {
  for (const auto& entry : kManagementEntries)
    if (entry.name == name) return entry.statement;
  return std::nullopt;
}

// With every_series false the walk ends at the first series of the first item, and a first item
// without series gives no rows even if a later one has some. Take a first item with series of 2
// and 3 rows and a second item with 1 row: false gives 2 rows, true gives 6.
std::vector<models::Row> result_rows(const models::QueryResult& result, bool every_series) {
  std::vector<models::Row> rows;
  for (const auto& item : result.results) {
    if (item.series) {
      for (const auto& series : *item.series) {
        rows.insert(rows.end(), series.values.begin(), series.values.end());
        if (!every_series) return rows;
      }
    }
    if (!every_series) return rows;
  }
  return rows;
}

// Rows that are too short or hold something other than a text in the column are skipped, so the
// output can be shorter than the input and its positions need not match the row numbers.
std::vector<std::string> column_texts(const std::vector<models::Row>& rows, std::size_t column) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (row.size() > column && row[column].is_string()) out.emplace_back(row[column].get_string());
  return out;
}

// InfluxQL has no place for a database in DROP MEASUREMENT, so the caller must send the statement
// with the right database selected. For IoTDB the device is resolved to a full path and its direct
// timeseries are deleted: root.sg with d1 or with root.sg.d1 gives DELETE TIMESERIES root.sg.d1.*
// either way.
std::string drop_measurement_statement(bool iotdb, std::string_view database,
                                       std::string_view measurement) {
  if (!iotdb) return "DROP MEASUREMENT " + quote_identifier(measurement);
  // A change takes exact paths only: a wildcard would delete beyond the one device.
  if (!is_iotdb_path(database, false))
    throw StructureError(fmt::format(fmt::runtime(kBadGroupPath), database));
  // The dot belongs to the prefix: without it root.sg10.d1 would pass for a device of root.sg1.
  const std::string device = measurement.starts_with(fmt::format("{}.", database))
                                 ? std::string(measurement)
                                 : fmt::format("{}.{}", database, measurement);
  if (!is_iotdb_path(device, false))
    throw StructureError(fmt::format(fmt::runtime(kBadDevicePath), device));
  return fmt::format("DELETE TIMESERIES {}.*", device);
}

std::string field_keys_statement(bool iotdb, std::string_view database,
                                 const std::optional<std::string>& measurement) {
  if (iotdb) {
    check_listing_path(database, kBadGroupPath);
    // Two stars match at any depth, covering the whole group, whereas the single star further down
    // matches one level, the timeseries directly under the device.
    if (!measurement) return fmt::format("SHOW TIMESERIES {}.**", database);
    const std::string path = measurement->starts_with(database)
                                 ? *measurement
                                 : fmt::format("{}.{}", database, *measurement);
    check_listing_path(path, kBadDevicePath);
    return fmt::format("SHOW TIMESERIES {}.*", path);
  }
  if (!measurement) return "SHOW FIELD KEYS ON " + quote_identifier(database);
  return fmt::format("SHOW FIELD KEYS ON {} FROM {}", quote_identifier(database),
                     quote_identifier(*measurement));
}

// Without a measurement InfluxDB answers with one series per measurement, so the reader of the
// answer has to go through all series to see every key.
std::string tag_keys_statement(std::string_view database,
                               const std::optional<std::string>& measurement) {
  if (!measurement) return "SHOW TAG KEYS ON " + quote_identifier(database);
  return fmt::format("SHOW TAG KEYS ON {} FROM {}", quote_identifier(database),
                     quote_identifier(*measurement));
}

// On IoTDB the devices are listed in place of tag values and tag_key plays no part: root.sg and d1
// give SHOW DEVICES root.sg.d1, and no measurement gives root.sg.** for the whole group. In
// InfluxQL the key is an identifier, so it is quoted like the names.
std::string tag_values_statement(bool iotdb, std::string_view database, std::string_view tag_key,
                                 const std::optional<std::string>& measurement) {
  if (iotdb) {
    if (measurement) return "SHOW DEVICES " + device_path(database, *measurement);
    check_listing_path(database, kBadGroupPath);
    return fmt::format("SHOW DEVICES {}.**", database);
  }
  if (!measurement)
    return fmt::format("SHOW TAG VALUES ON {} WITH KEY = {}", quote_identifier(database),
                       quote_identifier(tag_key));
  return fmt::format("SHOW TAG VALUES ON {} FROM {} WITH KEY = {}", quote_identifier(database),
                     quote_identifier(*measurement), quote_identifier(tag_key));
}

// The keys are added in alphabetical order, and Boost.JSON keeps the order of insertion.
boost::json::value tag_cardinality_value(std::uint64_t cardinality, std::string_view database,
                                         std::string_view table, std::string_view tag) {
  boost::json::object o;
  o["cardinality"] = cardinality;
  o["database"] = database;
  o["table"] = table;
  o["tag"] = tag;
  return o;
}

// The client decides how tags and fields are found; here its refusal is turned into a
// StructureError and the key lists are moved into the schema without a copy.
TableSchema get_table_schema(const database::DatabaseClient& client, const std::string& database,
                             const std::string& measurement) {
  database::TableKeys keys;
  try {
    keys = client.describe_client_table(database, measurement);
  } catch (const database::ClientRefusal& e) {
    throw StructureError(e.what());
  }
  return TableSchema{std::move(keys.tags), std::move(keys.fields)};
}

// The IoTDB branch always joins database and table, so the table is given relative to the group:
// root.sg and d1 ask for root.sg.d1.*.
std::string table_fields_statement(bool iotdb, std::string_view database, std::string_view table) {
  if (iotdb) return fmt::format("SHOW TIMESERIES {}.*", device_path(database, table));
  return fmt::format("SHOW FIELD KEYS ON {} FROM {}", quote_identifier(database),
                     quote_identifier(table));
}

// Made without asking the server: no rows and an explicitly empty column list, so it can go into
// table_structure_value like a real answer.
models::QueryResult iotdb_table_tags_result() {
  models::QueryResult result;
  result.execution_time = 1;
  result.row_count = 0;
  result.columns = std::vector<std::string>{};
  return result;
}

boost::json::value table_structure_value(std::string_view table, const models::QueryResult& fields,
                                         const models::QueryResult& tags) {
  boost::json::object o;
  o["fields"] = json::to_value(fields);
  o["measurement"] = table;
  o["tags"] = json::to_value(tags);
  return o;
}

std::int64_t nanoseconds_since_epoch(time::Timestamp now) {
  // The clock's own range is that of a signed 64-bit count of nanoseconds.
  return now.time_since_epoch().count();
}

// Lines starting with # are comments in line protocol, so only the one data line would be written
// if the text were sent as it is. The table name is used twice, hence the numbered placeholders.
// The fixed time in the example is 2021-01-01T00:00:00Z in nanoseconds, the same unit as now_ns.
std::string insert_template(std::string_view table, std::int64_t now_ns) {
  return fmt::format(
      "# Line Protocol 格式插入模板\n"
      "# 格式: measurement,tag1=value1,tag2=value2 field1=value1,field2=value2 timestamp\n"
      "\n"
      "{0},tag1=value1,tag2=value2 field1=1.0,field2=\"string_value\" {1}\n"
      "\n"
      "# 示例:\n"
      "# {0},host=server01,region=us-west cpu_usage=80.5,memory_usage=65.2 1609459200000000000\n",
      table, now_ns);
}

// The placeholders are filled in order, the time first and the database second. The curl example
// carries no timestamp, so the server would use its own clock. A database named my db appears in
// the URL as my%20db.
std::string measurement_template(std::string_view database, std::int64_t now_ns) {
  // Percent-encoding leaves only unreserved characters, so the single-quoted URL stays one
  // shell word whatever the name holds.
  return fmt::format(
      "# 创建新测量的 Line Protocol 模板\n"
      "# 在 InfluxDB 中，测量(measurement)是通过写入数据自动创建的\n"
      "\n"
      "# 格式: measurement_name,tag1=value1,tag2=value2 field1=value1,field2=value2 timestamp\n"
      "\n"
      "# 示例 - 创建一个名为 'new_measurement' 的测量:\n"
      "new_measurement,host=server01,region=us-west cpu_usage=80.5,memory_usage=65.2 {}\n"
      "\n"
      "# 使用以下命令写入数据:\n"
      "# curl -i -XPOST 'http://localhost:8086/write?db={}' --data-binary "
      "'new_measurement,host=server01,region=us-west cpu_usage=80.5,memory_usage=65.2'\n",
      now_ns, database::influxdb::encode_query_value(database));
}

}  // namespace quorvanta::services

namespace {

using namespace quorvanta::services;
using quorvanta::json::field;

// Pairs each JSON key with its member. The text in quotes is what readers of the JSON depend on,
// so a member can be renamed freely but a key cannot.
constexpr auto kMeasurementFields = std::make_tuple(
    field("name", &Measurement::name), field("fields", &Measurement::fields),
    field("tags", &Measurement::tags), field("last_write", &Measurement::last_write),
    field("series_count", &Measurement::series_count));

constexpr auto kDatabaseInfoFields =
    std::make_tuple(field("name", &DatabaseInfo::name),
                    field("retention_policies", &DatabaseInfo::retention_policies),
                    field("measurements", &DatabaseInfo::measurements),
                    field("created_at", &DatabaseInfo::created_at));

constexpr auto kTableSchemaFields =
    std::make_tuple(field("tags", &TableSchema::tags), field("fields", &TableSchema::fields));

// The key is "default" while the member is is_default, since default is a reserved word in C++.
constexpr auto kRetentionConfigFields =
    std::make_tuple(field("name", &RetentionPolicyConfig::name),
                    field("database", &RetentionPolicyConfig::database),
                    field("duration", &RetentionPolicyConfig::duration),
                    field("shard_duration", &RetentionPolicyConfig::shard_duration),
                    field("replica_n", &RetentionPolicyConfig::replica_n),
                    field("default", &RetentionPolicyConfig::is_default));

}  // namespace

// These macros stand outside any namespace, which is why the types are written with their full
// names and the field lists sit in an unnamed namespace at the top level.
QV_JSON_RECORD_IMPL(quorvanta::services::Measurement, "Measurement", kMeasurementFields)
QV_JSON_RECORD_IMPL(quorvanta::services::DatabaseInfo, "DatabaseInfo", kDatabaseInfoFields)
QV_JSON_RECORD_IMPL(quorvanta::services::TableSchema, "TableSchema", kTableSchemaFields)
QV_JSON_RECORD_IMPL(quorvanta::services::RetentionPolicyConfig, "RetentionPolicyConfig",
                    kRetentionConfigFields)
