#pragma once
// The live client of one connection, whatever the server kind. Commands take it from the
// connection manager and call one of its operations; each operation forwards to the code of
// the kind it holds. Operations block and may run at once from any number of threads; each
// throws an exception derived from std::runtime_error whose what() is the text the user sees.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "database/influxdb/client.hpp"
#include "database/influxdb/detector.hpp"
#include "database/influxdb/driver.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/plain/v2_client.hpp"
#include "database/kind_interfaces.hpp"
#include "models/answer_lines.hpp"
#include "models/connection.hpp"
#include "models/query_result.hpp"
#include "models/s3.hpp"
#include "models/structure.hpp"
#include "models/tree_node.hpp"
#include "utils/http_client.hpp"
#include "utils/mutex.hpp"
#include "utils/time.hpp"

namespace quorvanta::database {

// Throws ServerSilentError over the budget's time-out.
[[noreturn]] void throw_server_silent(const influxdb::ProbeBudget& budget,
                                      const models::ConnectionConfig& config);

// The IoTDB kind's session client and the lock that lets one statement at a time use it.
struct IoTDBSlot {
  IoTDBSlot() = default;
  // Fills the slot before it is shared: nothing else can reach it yet.
  explicit IoTDBSlot(std::unique_ptr<IoTDBClient> session) : client(std::move(session)) {}

  utils::Mutex mutex;
  std::unique_ptr<IoTDBClient> client QV_GUARDED_BY(mutex);
};

// A refusal of an operation by the kind a client holds, or a failure it words for the caller:
// what() is the text the caller answers, unchanged.
class ClientRefusal : public ClientError {
 public:
  using ClientError::ClientError;
};

// See DatabaseClient::influxql_v1_endpoint.
struct InfluxQLEndpoint {
  models::ConnectionConfig config;
  utils::HttpClient http;
};

// See DatabaseClient::influxdb2_api.
struct InfluxDB2Api {
  const models::ConnectionConfig* config = nullptr;
  bool unified = false;
};

// The tags and fields of a measurement, as DatabaseClient::describe_client_table gives them.
struct TableKeys {
  std::vector<models::TagInfo> tags;
  std::vector<models::FieldInfo> fields;
};

// The texts of a database's creation or removal (format texts take the name).
struct DatabaseChange {
  std::string_view verb;               // CREATE or DROP
  std::string_view client_log;         // DEBUG, before the request
  std::string_view done_log;           // INFO, after the 1.x statement
  std::string_view failure;            // the 1.x failure, over the server's text
  std::string_view v2_refusal;         // the plain 2.x client's
  std::string_view s3_refusal;         // an object store's
  std::string_view iotdb_unconnected;  // an IoTDB client without its session client
};

// What a client's requests prove the user with: the API token of a 2.x or 3.x connection
// ("Token" or "Bearer"), or a user name and password (the Basic login of 1.x, an IoTDB
// session, the keys of an object store).
enum class Credentials { Password, Token };

class DatabaseClient {
 public:
  // The five kinds, in this order.
  using Kind = std::variant<std::shared_ptr<InfluxDB1xClient>, std::shared_ptr<InfluxDB2xClient>,
                            std::shared_ptr<UnifiedInfluxDBClient>, std::shared_ptr<IoTDBSlot>,
                            std::shared_ptr<S3DatabaseClient>>;

  explicit DatabaseClient(Kind kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  // "influxdb" for the three InfluxDB kinds, "iotdb", "object-storage".
  models::DbType db_type() const;
  Credentials credentials() const;

  // The kind itself, for the client layer and for tests: every other caller asks one of the
  // operations below, so that what differs by kind stays here (the IoTDB session lock too).
  template <typename T>
  std::shared_ptr<T> as() const {
    if (auto p = std::get_if<std::shared_ptr<T>>(&kind_)) return *p;
    return nullptr;
  }

  // With a deadline the work ends by then: the request under way is aborted and its connection
  // closed (the IoTDB and object-store kinds do not take one yet). RowForm::Written asks for
  // rows already written for a command answer where the client's reader can give them (the
  // InfluxQL answers of the 1.x driver, the Flight SQL answers of the 3.x driver; an IoTDB
  // answer holds its rows once); the result is then only for serialize_query_result.
  // With `lines` every series goes there instead, as it is read where the kind's reader gives
  // it in parts (an InfluxQL answer of the 1.x driver), once read otherwise, and the result
  // holds no rows (models::without_rows).
  models::QueryResult execute_client_query(const std::string& statement,
                                           const std::optional<std::string>& database,
                                           std::optional<utils::Deadline> deadline = std::nullopt,
                                           models::RowForm rows = models::RowForm::Values,
                                           models::AnswerLines* lines = nullptr) const;
  std::vector<std::string> list_client_databases(
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<std::string> list_client_measurements(const std::string& database) const;
  void write_client_line_protocol(const std::string& database, const std::string& lines,
                                  std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<models::RetentionPolicy> list_client_retention_policies(
      const std::string& database) const;
  // Nothing for an object-storage client, which holds no configuration.
  std::optional<models::ConnectionConfig> get_config() const;

  std::vector<models::TreeNode> build_data_source_tree() const;
  std::vector<models::TreeNode> get_client_tree_children(
      const std::string& parent_id, const std::string& node_type,
      const std::optional<boost::json::value>& metadata) const;

  // The latency in milliseconds; an error names what went wrong in the user's terms, with the
  // transport failure behind it, if any, nested under it (utils::transport_failure_kind).
  std::uint64_t test_client_connection() const;

  // What a caller may ask of the kind a client holds, besides db_type() and credentials().
  // True for a client whose statements go to "/query" as InfluxQL: the plain 1.x client and
  // the unified client over a 1.x driver.
  bool speaks_influxql_v1() const;
  // Its connection and an HTTP client for "/query", on such a client; nothing on any other.
  std::optional<InfluxQLEndpoint> influxql_v1_endpoint() const;
  // The connection of a client that sends the InfluxDB 2.x HTTP API itself, for the requests
  // sent beside its own operations: the plain 2.x/3.x client, or the unified client of any
  // generation (`unified`: its records go under the unified client's name, with lines of their
  // own). Nothing on any other kind.
  std::optional<InfluxDB2Api> influxdb2_api() const;
  // True for a client whose keys come from information_schema: the unified client over a 3.x
  // driver. Then the field and tag names of a measurement, as the driver lists them.
  bool lists_keys_by_sql() const;
  std::vector<std::string> list_sql_field_keys(const std::string& database,
                                               const std::string& measurement) const;
  std::vector<std::string> list_sql_tag_keys(const std::string& database,
                                             const std::string& measurement) const;

  // IoTDB: the devices of the storage group; InfluxDB: measurements of the database (1.x, the
  // unified client) or buckets of the organisation (2.x); object store: the top-level prefixes
  // of the bucket (the connection's own when the storage group is empty).
  std::vector<std::string> list_client_devices(const std::string& storage_group) const;
  // IoTDB: the measurement names below `iotdb_path`, the listing path the caller has checked;
  // InfluxDB: the field names of `device` (a measurement) in `storage_group` (a database);
  // object store: none.
  std::vector<std::string> list_client_timeseries(const std::string& storage_group,
                                                  const std::string& device,
                                                  const std::string& iotdb_path) const;
  // The tags and fields of a measurement: the plain 1.x client (SHOW FIELD KEYS, then SHOW TAG
  // KEYS, their failures as InfluxDB1xError; a field of no known type is a string) and the
  // unified client (its driver); none on the plain 2.x client and IoTDB. Throws ClientRefusal
  // "S3客户端不支持获取表结构" on an object store.
  TableKeys describe_client_table(const std::string& database,
                                  const std::string& measurement) const;
  // Creates or drops a database, with `change`'s texts: the plain 1.x client sends the InfluxQL
  // statement, the unified client asks its driver (its errors pass through), an IoTDB client
  // runs `iotdb_statement`, built and checked by the caller, under the session lock (refused
  // with `change.iotdb_unconnected` without a session client); the plain 2.x client and an
  // object store refuse with their texts. Refusals and the 1.x failure throw ClientRefusal.
  void change_client_database(const std::string& name, const DatabaseChange& change,
                              const std::string& iotdb_statement) const;

 private:
  Kind kind_;
};

using DatabaseClientHandle = std::shared_ptr<const DatabaseClient>;

// The only place where a server kind becomes a client: the unified InfluxDB client over the
// driver of the server's generation, the IoTDB client or the object-store client. Secrets
// arrive in plain text. Throws ClientError (or the HTTP client's error) with the one text. The
// probes of an InfluxDB connection end by the deadline; a server that stays silent through one
// of them ends the probing with ServerSilentError.
DatabaseClientHandle create_unified_client(models::ConnectionConfig config,
                                           std::optional<utils::Deadline> deadline = std::nullopt);

// Finds the generation of an InfluxDB server: from the configured version when it decides,
// otherwise by probing (2.x, 3.x, 1.x, 2.x, 3.x with a v2Config; 1.x, 2.x, 3.x without).
// Throws ClientError "无法识别 InfluxDB 版本，请检查连接配置" when every probe fails.
influxdb::DriverCapabilities detect_influxdb_version(const std::string& base_url,
                                                     const utils::HttpClient& probe_client,
                                                     const models::ConnectionConfig& config,
                                                     influxdb::ProbeBudget* budget = nullptr);
// The generation the configured version decides, by its leading number: 2 and 3 only with a
// v2Config, 1 always; nothing when the server must be probed.
std::optional<influxdb::DriverCapabilities> configured_influxdb_version(
    const models::ConnectionConfig& config);
using influxdb::probe_influxdb_v1;
using influxdb::version_major;

// One page of an object listing as a result: name, size, last_modified, type.
models::QueryResult object_listing_result(const S3ObjectPage& page);

// The kind of a container node of the IoTDB tree (system and version information, schema
// templates, functions, triggers) named by its id or its name; nothing for any other text.
// These nodes hold no data, whatever the name looks like.
std::optional<models::TreeNodeType> iotdb_container_kind(std::string_view name);

}  // namespace quorvanta::database
