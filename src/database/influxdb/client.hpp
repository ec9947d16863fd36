#pragma once
// The client of an InfluxDB connection of any generation: the configuration and one shared
// driver behind the InfluxDBDriver interface, plus the few operations written once above it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "database/influxdb/driver.hpp"
#include "models/answer_lines.hpp"
#include "models/connection.hpp"
#include "models/query_result.hpp"
#include "models/structure.hpp"
#include "models/tree_node.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database {

// Built by the client factory; holds no lock and no state beyond the two members. Operations
// throw influxdb::DriverError: the driver's own errors pass through unchanged.
class UnifiedInfluxDBClient {
 public:
  UnifiedInfluxDBClient(models::ConnectionConfig config,
                        std::shared_ptr<influxdb::InfluxDBDriver> driver);

  const models::ConnectionConfig& config() const { return config_; }
  // What the driver serves: its generation and languages.
  const influxdb::DriverCapabilities& capabilities() const { return driver_->capabilities(); }
  // Whether there is a driver and it is of that generation.
  bool speaks_generation(unsigned generation) const {
    return driver_ && driver_->capabilities().generation == generation;
  }

  // One statement in the language choose_query_language picks for it, with the connection's
  // query time limit. With `lines`, every row goes there and the result keeps none.
  models::QueryResult query(const std::string& statement,
                            const std::optional<std::string>& database,
                            std::optional<utils::Deadline> deadline, models::RowForm rows,
                            models::AnswerLines* lines) const;
  // Line-protocol text into a database, as the driver sends it.
  void write(const std::string& database, const std::string& lines,
             std::optional<utils::Deadline> deadline) const;

  std::uint64_t test_connection() const;  // latency in milliseconds
  std::vector<models::RetentionPolicy> list_retention_policies(const std::string& database) const;
  influxdb::MeasurementSchema describe_measurement(const std::string& database,
                                                   const std::string& measurement) const;
  void create_database(const std::string& name) const;
  void drop_database(const std::string& name) const;

  std::vector<models::TagInfo> driver_tag_keys(const std::string& database,
                                               const std::string& measurement) const;
  std::vector<models::FieldInfo> driver_field_keys(const std::string& database,
                                                   const std::string& measurement) const;
  std::vector<std::string> driver_list_databases(
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<std::string> driver_list_measurements(const std::string& database) const;

  // One bucket from the InfluxDB 2.x API, over an HTTP client of its own; every failure is
  // "无法获取存储桶 {} 的详细信息".
  models::BucketInfo fetch_bucket_details(const std::string& bucket) const;

  // The children of one node of the data-source tree through the driver: databases of the
  // connection, tables of a database, tag and field keys of a measurement or of a group node.
  // The kind is the serialised node-type name, compared exactly. Only the database and table
  // listings throw; any other failure is logged and gives fewer children.
  std::vector<models::TreeNode> driver_tree_children(
      const std::string& parent_id, const std::string& node_kind,
      const std::optional<boost::json::value>& metadata) const;

 private:
  models::ConnectionConfig config_;
  std::shared_ptr<influxdb::InfluxDBDriver> driver_;
};

// The language of a statement on the unified client: Flux for a pipeline, SQL for a plain
// SELECT when the driver supports SQL, InfluxQL otherwise. Judged on the trimmed, upper-cased
// text.
influxdb::QueryLanguage choose_query_language(std::string_view statement, bool driver_supports_sql);

// SHOW TAG KEYS ON "db" FROM "m" and SHOW FIELD KEYS ON "db" FROM "m".
std::string tag_keys_statement(std::string_view database, std::string_view measurement);
std::string field_keys_statement(std::string_view database, std::string_view measurement);

// The rows of those statements: names from rows that start with a text; a field's type from
// the exact texts "integer", "string", "boolean", Float for anything else.
std::vector<models::TagInfo> tag_infos_from_rows(const std::vector<models::Row>& rows);
std::vector<models::FieldInfo> field_infos_from_rows(const std::vector<models::Row>& rows);

// The first element of "buckets" of a /api/v2/buckets answer; nothing when the answer has none.
std::optional<models::BucketInfo> bucket_info_from_answer(const boost::json::value& answer);

}  // namespace quorvanta::database
