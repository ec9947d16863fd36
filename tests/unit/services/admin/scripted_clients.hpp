/*
 * Stands in for the databases behind the administration services, so their tests run without a
 * server. Each scripted client keeps a map from statement text to answer: a query is appended to
 * sent, looked up, and either answered with a copy of the stored result or failed by an exception.
 * A test fills the map and the device or measurement lists first, runs the service, then inspects
 * sent. The object store works the other way round, since its list and connection calls fail the
 * running test. Helpers put the IoTDB client and the store behind the unified client.
 */
#pragma once
// What the administration tests share: a scripted IoTDB client, an object store that must never
// be contacted, an InfluxQL server behind the unified client answering from a script, and the
// rows and results they answer with.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/influxdb/client.hpp"
#include "database/influxdb/driver.hpp"
#include "models/query_result.hpp"

namespace quorvanta::services::scripted_clients {

inline boost::json::array row(std::initializer_list<boost::json::value_ref> cells) {
  // The parentheses matter: with braces the whole list would be taken as one cell, giving an array
  // nested in an array.
  return boost::json::array(cells);
}

// Answers statements from a script; a statement without an answer fails.
class ScriptedIoTDB final : public database::IoTDBClient {
 public:
  // Keys must equal the statement character for character; an extra space or a different LIMIT
  // already counts as having no answer.
  std::map<std::string, models::QueryResult> answers;
  std::vector<std::string> devices;
  std::vector<std::string> sent;

  const models::ConnectionConfig& config() const override { return config_; }
  models::QueryResult run_iotdb_query(const std::string& statement) override {
    // Recorded before the lookup, so a statement that then throws still shows up in sent.
    sent.push_back(statement);
    auto it = answers.find(statement);
    if (it == answers.end()) throw std::runtime_error("no such path");
    return it->second;
  }
  std::vector<std::string> list_iotdb_storage_groups() override { return {}; }
  std::vector<std::string> list_iotdb_devices(const std::string&) override { return devices; }
  std::vector<std::string> list_iotdb_device_timeseries(const std::string&) override { return {}; }
  std::vector<models::TreeNode> get_iotdb_tree_children(
      const std::string&, const std::string&, const std::optional<boost::json::value>&) override {
    return {};
  }
  std::uint64_t test_iotdb_connection() override { return 0; }

 private:
  models::ConnectionConfig config_;
};

// The id and the default bucket may be read freely; listing buckets or objects and testing the
// connection go through touched().
class UntouchableStore final : public database::S3DatabaseClient {
 public:
  const std::string& connection_id() const override { return id_; }
  const std::optional<std::string>& default_bucket() const override { return bucket_; }
  std::vector<database::S3BucketInfo> list_s3_buckets() override { return touched(); }
  database::S3ObjectPage list_s3_objects(const std::string&, const std::optional<std::string>&,
                                         const std::optional<std::string>&,
                                         const std::optional<std::string>&,
                                         std::optional<std::int32_t>) override {
    touched();
    return {};
  }
  void test_s3_connection() override { touched(); }

 private:
  static std::vector<database::S3BucketInfo> touched() {
    // ADD_FAILURE marks the test failed without leaving the function or throwing, so an empty
    // result is still returned and the service under test runs on.
    ADD_FAILURE() << "the object store was contacted";
    return {};
  }
  std::string id_ = "s3";
  std::optional<std::string> bucket_;
};

// Member order is part of the logic. iotdb is set to null first, then the initializer of slot
// calls filled_slot(), which points iotdb at the new client, and client is built from slot last.
// With iotdb declared after slot, its null initializer would wipe the pointer again.
struct IoTDBFixture {
  ScriptedIoTDB* iotdb = nullptr;
  std::shared_ptr<database::IoTDBSlot> slot = filled_slot();
  database::DatabaseClient client{slot};

 private:
  std::shared_ptr<database::IoTDBSlot> filled_slot() {
    auto c = std::make_unique<ScriptedIoTDB>();
    // The raw pointer is taken before the move hands ownership to the slot; tests use it to script
    // and inspect the client for as long as the slot keeps it.
    iotdb = c.get();
    return std::make_shared<database::IoTDBSlot>(std::move(c));
  }
};

// An InfluxQL server behind the unified client, answering statements from a script; a
// statement without an answer fails.
struct ScriptedDriver final : database::influxdb::InfluxDBDriver {
  // Each statement maps to a pair: the column names first, then the rows.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<models::Row>>> answers;
  std::vector<std::string> measurements;
  std::vector<std::string> sent;
  database::influxdb::DriverCapabilities caps;

  void write(const std::string&, const database::influxdb::DriverWriteRequest&) override {}
  database::influxdb::DriverQueryResult query(const database::influxdb::DriverQuery& q) override {
    sent.push_back(q.query);
    const auto it = answers.find(q.query);
    // A missing answer surfaces as the driver's own error type, where ScriptedIoTDB throws a plain
    // runtime_error.
    if (it == answers.end()) throw database::influxdb::DriverError("measurement not found");
    database::influxdb::DriverQueryResult r;
    r.columns = it->second.first;
    r.rows = it->second.second;
    // Derived from the scripted rows, so a script cannot state a count that disagrees with them.
    r.row_count = r.rows.size();
    return r;
  }
  database::influxdb::DriverHealth health() override { return {}; }
  const database::influxdb::DriverCapabilities& capabilities() const override { return caps; }
  std::uint64_t test_connection() override { return 1; }
  void close() override {}
  std::vector<std::string> list_databases(std::optional<utils::Deadline>) override { return {}; }
  std::vector<std::string> list_measurements(const std::string&) override { return measurements; }
  database::influxdb::MeasurementSchema describe_measurement(const std::string&,
                                                             const std::string&) override {
    return {};
  }
  void create_database(const std::string&) override {}
  void drop_database(const std::string&) override {}
  std::vector<database::influxdb::DriverRetentionPolicy> list_retention_policies(
      const std::string&) override {
    return {};
  }
  void create_retention_policy(const std::string&,
                               const database::influxdb::RetentionPolicySpec&) override {}
  void drop_retention_policy(const std::string&, const std::string&) override {}
};

inline database::DatabaseClient object_store() {
  return database::DatabaseClient(std::make_shared<UntouchableStore>());
}

inline models::QueryResult table(std::vector<std::string> columns, std::vector<models::Row> rows) {
  return models::build_query_result(std::move(columns), std::move(rows), 1);
}

}  // namespace quorvanta::services::scripted_clients
