#pragma once
// The IoTDB administration behind the IoTDB commands: the checks of names, paths and values
// that go into statements, the statements themselves, and the reading of the server's answers
// into the records the interface receives. Answers are read by column name, never by
// position: a server may put a time column in front of any answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/query_result.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services {

// A name, path or value refused before anything is sent; what() is the text the user sees.
class IoTDBInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- records --------------------------------------------------------------------------------

struct TemplateInfo {
  std::string name;
  std::vector<std::string> measurements;
  std::vector<std::string> data_types;
  std::vector<std::string> encodings;
  std::vector<std::string> compressions;
};

struct IoTDBUserInfo {
  std::string username;
  bool is_admin = false;
  std::vector<std::string> privileges;
};

struct IoTDBFunctionInfo {
  std::string name;
  std::string function_type;
  std::string class_name;
  std::optional<std::string> description;
};

struct IoTDBTriggerInfo {
  std::string name;
  std::string status;
  std::string event;
  std::string path;
  std::string class_name;
};

struct IoTDBTimeseriesInfo {
  std::string name;
  std::optional<std::string> alias;
  std::string storage_group;
  std::string data_type;
  std::string encoding;
  std::string compression;
  std::optional<std::string> tags;        // always null
  std::optional<std::string> attributes;  // always null
};

struct IoTDBClusterNode {
  std::string node_id;
  std::string node_type;
  std::string host;
  std::int32_t port = 0;
  std::string status;
};

// Records read from an answer, with the cell count of each row left out as malformed.
template <typename T>
struct ReadRows {
  std::vector<T> records;
  std::vector<std::size_t> skipped;
  std::size_t expected = 0;  // the cells a row must have
};

// ---- checks ---------------------------------------------------------------------------------

// Each upper-cases the name and compares it with its list; throws IoTDBInputError
// "无效的数据类型 'x'. 有效值: [...]" (encoding: "无效的编码类型", compressor: "无效的压缩类型").
void validate_iotdb_data_type(std::string_view name);
void validate_iotdb_encoding(std::string_view name);
void validate_iotdb_compression(std::string_view name);

// Where a path goes: a statement that changes the schema takes exact paths only, a reading
// statement also * and ** nodes.
enum class PathUse { Change, Read };
// Throws IoTDBInputError unless the path follows IoTDB's node grammar.
void check_iotdb_path(std::string_view path, PathUse use);
// One node (a template or measurement name); `what` names it in the refusal.
void check_iotdb_name(std::string_view name, std::string_view what);

// The value as a literal of an INSERT. A literal the server reads is written as given: a
// number, true, false or null (any case), one whole quoted text ('…' or "…", its own quotes
// doubled or escaped), a BLOB X'…' of hexadecimal pairs. Any other value is text between single
// quotes, with every ' doubled. Throws IoTDBInputError for what would end the literal early: a
// quoted value whose quotes close before its end, a backslash before a quote or at the end of
// plain text, an X'…' that is not hexadecimal pairs.
std::string iotdb_value_literal(std::string_view value);

// ---- statements -----------------------------------------------------------------------------

// CREATE SCHEMA TEMPLATE t (m TYPE encoding=E compression=C, ...) with FLOAT, PLAIN and
// SNAPPY where a list has no entry. Checks the template first (empty name, no measurement,
// empty or bad measurement name, bad type names).
std::string create_template_statement(const TemplateInfo& info);
std::string storage_group_statement(std::string_view verb, std::string_view storage_group,
                                    std::optional<std::int64_t> ttl);
// Checks the path (it must begin with "root.") and the names first.
std::string create_timeseries_statement(std::string_view path, std::string_view data_type,
                                        const std::optional<std::string>& encoding,
                                        const std::optional<std::string>& compression);
// INSERT INTO d(timestamp,m1,...) VALUES(t,v1,...). Checks the device, the measurement names
// and the values first; throws "测量点和值的数量不匹配" when the counts differ.
std::string insert_statement(std::string_view device, std::int64_t timestamp,
                             const std::vector<std::string>& measurements,
                             const std::vector<std::string>& values);
// The statistics of one timeseries as a 1.x server takes them: the last node in the SELECT
// clause, the path before it in FROM (SELECT COUNT(s1), MAX_VALUE(s1), MIN_VALUE(s1), AVG(s1)
// FROM root.sg.d1); the count alone for a series that is not numeric. Throws IoTDBInputError
// for a path of fewer than two nodes.
std::string statistics_statement(std::string_view timeseries, bool numeric);
// The timeseries listing path of a storage group and a device: the storage group for no
// device, the device when it begins with the storage group or with "root.", else both joined.
std::string timeseries_listing_path(std::string_view storage_group, std::string_view device);

// ---- answers --------------------------------------------------------------------------------

// Absent past the end or for null; "true"/"false", the JSON text of a number, the string
// itself, the compact JSON text of a list or object.
std::optional<std::string> row_value_text(const models::Row& row, std::size_t index);

// The rows of the answer's first series (or of its data member when it has no series).
std::size_t count_rows(const models::QueryResult& result);
std::vector<boost::json::array> data_rows(const models::QueryResult& result);

std::vector<std::string> template_names(const models::QueryResult& result);
TemplateInfo template_info(std::string name, const models::QueryResult& result);
std::vector<IoTDBUserInfo> users(const models::QueryResult& result);
ReadRows<IoTDBFunctionInfo> functions(const models::QueryResult& result);
ReadRows<IoTDBTriggerInfo> triggers(const models::QueryResult& result);
ReadRows<IoTDBClusterNode> cluster_nodes(const models::QueryResult& result);
// Throws IoTDBInputError "时间序列不存在" without rows, "时间序列名称不存在" without a name.
IoTDBTimeseriesInfo timeseries_info(const models::QueryResult& result);
// Whether every timeseries of a SHOW TIMESERIES answer holds numbers (INT32, INT64, FLOAT,
// DOUBLE), so that its maximum, minimum and average can be asked for; false without rows.
bool numeric_timeseries(const models::QueryResult& show_timeseries);
// The object {avg, count, max, min, timeseries}.
boost::json::object timeseries_statistics(std::string_view timeseries,
                                          const models::QueryResult& result);
// The number a COUNT statement reports; 0 when the answer holds none.
std::uint64_t reported_count(const models::QueryResult& result);
// The port of a cluster node cell: a whole number, or a text of digits with an optional sign,
// kept in 32 bits; 0 for anything else.
std::int32_t port_number(const boost::json::value& cell);

// ---- listings by client kind ----------------------------------------------------------------

// IoTDB: the devices of the storage group; InfluxDB: measurements of the database (1.x, the
// unified client) or buckets of the organisation (2.x); object store: the top-level prefixes of
// the bucket (the connection's own when the storage group is empty).
std::vector<std::string> list_devices(const database::DatabaseClient& client,
                                      const std::string& storage_group);
// IoTDB: the measurement names below the listing path; InfluxDB: the field names of the
// measurement; object store: none.
std::vector<std::string> list_timeseries(const database::DatabaseClient& client,
                                         const std::string& storage_group,
                                         const std::string& device);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::TemplateInfo);
QV_JSON_RECORD(quorvanta::services::IoTDBUserInfo);
QV_JSON_RECORD(quorvanta::services::IoTDBFunctionInfo);
QV_JSON_RECORD(quorvanta::services::IoTDBTriggerInfo);
QV_JSON_RECORD(quorvanta::services::IoTDBTimeseriesInfo);
QV_JSON_RECORD(quorvanta::services::IoTDBClusterNode);
