#pragma once
// The client of an InfluxDB connection of any generation: the configuration and one shared
// driver behind the InfluxDBDriver interface, plus the few operations written once above it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "database/influxdb/driver.hpp"
#include "models/connection.hpp"
#include "models/structure.hpp"
#include "models/tree_node.hpp"

namespace quorvanta::database {

// Built by the client factory; holds no lock and no state beyond the two members. Operations
// throw influxdb::DriverError: the driver's own errors pass through unchanged.
class UnifiedInfluxDBClient {
 public:
  UnifiedInfluxDBClient(models::ConnectionConfig config,
                        std::shared_ptr<influxdb::InfluxDBDriver> driver);

  const models::ConnectionConfig& config() const { return config_; }
  const std::shared_ptr<influxdb::InfluxDBDriver>& driver() const { return driver_; }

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
