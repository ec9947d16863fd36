#pragma once
// The structure of a connection's databases as the database commands need it: the records they
// answer, the statements they send, the way they read answers, and the operations that depend
// on the kind of the live client. Operations block and throw an exception derived from
// std::runtime_error whose what() is the cause the command puts behind its own phrase.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "database/client.hpp"
#include "models/query_result.hpp"
#include "models/structure.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

// A refusal of the structure code itself (an unsupported client kind, a bad name or duration).
class StructureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The schema of one measurement.
struct Measurement {
  std::string name;
  std::vector<models::FieldInfo> fields;
  std::vector<models::TagInfo> tags;
  std::optional<time::Timestamp> last_write;
  std::optional<std::uint64_t> series_count;
};

// The overview of one database.
struct DatabaseInfo {
  std::string name;
  std::vector<models::RetentionPolicy> retention_policies;
  std::vector<Measurement> measurements;
  std::optional<time::Timestamp> created_at;
};

// The typed tag and field keys of one measurement.
struct TableSchema {
  std::vector<models::TagInfo> tags;
  std::vector<models::FieldInfo> fields;
};

// What the interface sends to create or alter a retention policy.
struct RetentionPolicyConfig {
  std::string name;
  std::string database;
  std::string duration;
  std::optional<std::string> shard_duration;
  std::optional<std::uint32_t> replica_n;
  std::optional<bool> is_default;
};

// ---- databases ----------------------------------------------------------------------------

struct FilteredDatabases {
  std::vector<std::string> kept;
  std::size_t removed = 0;
};

// Leaves out every name that begins with "_internal" (bytes, case counts), order kept.
FilteredDatabases filter_internal_databases(std::vector<std::string> names);

// An IoTDB storage group below root must be one path node: not empty, without ".", "*" or
// white space. Throws StructureError.
void check_storage_group_name(std::string_view name);

// Create or drop a database by the kind of the client: an InfluxQL statement on 1.x, the
// driver's operation on the unified client, a storage-group statement on IoTDB. The InfluxDB
// 2.x/3.x HTTP client and the object store refuse. On IoTDB a name that is no node of the path
// grammar (such as sg-1) is sent between backquotes.
void create_database(const database::DatabaseClient& client, const std::string& name);
void drop_database(const database::DatabaseClient& client, const std::string& name);

// One InfluxQL statement to "/query" of a plain 1.x client; the answer body. Throws
// database::InfluxQueryError.
std::string fetch_influxql_body_v1(const database::InfluxDB1xClient& client,
                                   std::string_view statement);

// The overview with one bare Measurement per name.
DatabaseInfo make_database_info(std::string name,
                                std::vector<models::RetentionPolicy> retention_policies,
                                const std::vector<std::string>& measurements);

// ---- retention policies -------------------------------------------------------------------

// CREATE RETENTION POLICY ... DURATION d REPLICATION n [SHARD DURATION s] [DEFAULT], with
// REPLICATION 1 when no count is given. Throws when a duration is not INF or an InfluxQL
// duration literal, before anything is sent.
std::string create_retention_policy_statement(const RetentionPolicyConfig& config);
// ALTER RETENTION POLICY ... DURATION d [SHARD DURATION s] [REPLICATION n] [DEFAULT].
std::string alter_retention_policy_statement(const RetentionPolicyConfig& config);
std::string drop_retention_policy_statement(std::string_view database, std::string_view name);

// The first policy whose name equals `name` byte for byte.
std::optional<models::RetentionPolicy> find_retention_policy(
    const std::vector<models::RetentionPolicy>& policies, std::string_view name);

// ---- measurements, keys and values --------------------------------------------------------

// The ten names of the IoTDB management entries (Chinese and English), compared exactly.
bool is_management_node_type(std::string_view name);
// The statement that lists a management entry; nothing for any other name.
std::optional<std::string_view> management_node_statement(std::string_view name);

// Rows of a result: those of the first series of the first item, or of every series of every
// item when `every_series` is set.
std::vector<models::Row> result_rows(const models::QueryResult& result, bool every_series = false);
// The cell at `column` of each row that has it as a text, in row order.
std::vector<std::string> column_texts(const std::vector<models::Row>& rows, std::size_t column);

// DROP MEASUREMENT "m"; on IoTDB, where a measurement is a device, DELETE TIMESERIES of the
// device's own timeseries (device.*), the device being the measurement when it lies below the
// database and the two joined otherwise. Both paths must follow the path grammar without
// wildcards, or StructureError "无效的存储组路径: {}" or "无效的设备路径: {}" is thrown.
std::string drop_measurement_statement(bool iotdb, std::string_view database,
                                       std::string_view measurement);
// SHOW FIELD KEYS ON "db" [FROM "m"]; on IoTDB SHOW TIMESERIES path.* or db.**.
// This, tag_values_statement and table_fields_statement build an IoTDB statement only of a
// database and a device path that follow the IoTDB path grammar, wildcards allowed; otherwise
// they throw StructureError "无效的存储组路径: {}" or "无效的设备路径: {}".
std::string field_keys_statement(bool iotdb, std::string_view database,
                                 const std::optional<std::string>& measurement);
// SHOW TAG KEYS ON "db" [FROM "m"].
std::string tag_keys_statement(std::string_view database,
                               const std::optional<std::string>& measurement);
// SHOW TAG VALUES ON "db" [FROM "m"] WITH KEY = "k"; on IoTDB SHOW DEVICES db.m or db.**.
std::string tag_values_statement(bool iotdb, std::string_view database, std::string_view tag_key,
                                 const std::optional<std::string>& measurement);
// {"cardinality":n,"database":...,"table":...,"tag":...}
boost::json::value tag_cardinality_value(std::uint64_t cardinality, std::string_view database,
                                         std::string_view table, std::string_view tag);

// ---- table schema and structure -----------------------------------------------------------

// Typed keys by the kind of the client; empty for the InfluxDB 2.x/3.x HTTP client and IoTDB.
TableSchema get_table_schema(const database::DatabaseClient& client, const std::string& database,
                             const std::string& measurement);

// SHOW FIELD KEYS ON "db" FROM "t", or on IoTDB SHOW TIMESERIES db.t.*.
std::string table_fields_statement(bool iotdb, std::string_view database, std::string_view table);
// The tags part of the structure of an IoTDB table, which has no tags.
models::QueryResult iotdb_table_tags_result();
// {"fields":...,"measurement":...,"tags":...}
boost::json::value table_structure_value(std::string_view table, const models::QueryResult& fields,
                                         const models::QueryResult& tags);

// ---- templates ----------------------------------------------------------------------------

// Nanoseconds since the Unix epoch, or 0 when they do not fit in 64 signed bits.
std::int64_t nanoseconds_since_epoch(time::Timestamp now);
// Line-protocol texts the user edits before writing; both end with a line feed.
std::string insert_template(std::string_view table, std::int64_t now_ns);
std::string measurement_template(std::string_view database, std::int64_t now_ns);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::Measurement);
QV_JSON_RECORD(quorvanta::services::DatabaseInfo);
QV_JSON_RECORD(quorvanta::services::TableSchema);
QV_JSON_RECORD(quorvanta::services::RetentionPolicyConfig);
