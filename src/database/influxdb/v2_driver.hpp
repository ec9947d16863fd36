#pragma once
// The InfluxDB 2.x driver: buckets as databases, Flux over "/api/v2/query", InfluxQL over the
// 1.x compatibility endpoint "/query", line protocol over "/api/v2/write".

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/influxdb/driver.hpp"
#include "models/connection.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database::influxdb {

// The programs of the metadata operations; every name is a Flux string literal.
std::string v2_measurements_program(std::string_view bucket);
std::string v2_field_keys_program(std::string_view bucket, std::string_view measurement);
std::string v2_tag_keys_program(std::string_view bucket, std::string_view measurement);

// Immutable after construction; any number of operations may run at once. Every request
// carries "Authorization: Token <token>", which 2.x takes on "/query" as well; every query
// value is percent-encoded.
class InfluxDBV2Driver final : public InfluxDBDriver {
 public:
  // The token and organisation come from the configuration's v2Config (empty without one).
  InfluxDBV2Driver(models::ConnectionConfig config, utils::HttpClient client);

  void write(const std::string& line_protocol, const DriverWriteRequest& request) override;
  DriverQueryResult query(const DriverQuery& query) override;
  DriverHealth health() override;
  const DriverCapabilities& capabilities() const override;
  std::uint64_t test_connection() override;
  void close() override;
  std::vector<std::string> list_databases(
      std::optional<utils::Deadline> deadline = std::nullopt) override;
  std::vector<std::string> list_measurements(const std::string& database) override;
  MeasurementSchema describe_measurement(const std::string& database,
                                         const std::string& measurement) override;
  void create_database(const std::string& name) override;
  void drop_database(const std::string& name) override;
  std::vector<DriverRetentionPolicy> list_retention_policies(const std::string& database) override;
  void create_retention_policy(const std::string& database,
                               const RetentionPolicySpec& spec) override;
  void drop_retention_policy(const std::string& database, const std::string& name) override;

  const std::string& base_url() const { return base_url_; }
  // The base URL, the path and the query parameters, each value percent-encoded.
  std::string url(
      std::string_view path,
      std::initializer_list<std::pair<std::string_view, std::string_view>> params) const;

 private:
  utils::HttpRequest request(std::string method, std::string url) const;
  utils::HttpResponse send(const utils::HttpRequest& request) const;
  DriverQueryResult flux(std::string program);
  std::string organization_id();

  models::ConnectionConfig config_;
  std::string base_url_;
  std::string token_;
  std::string organization_;
  utils::HttpClient client_;
};

// The driver's own HTTP client: the connection's time limit and certificate setting, no proxy.
utils::HttpClient build_v2_driver_http_client(const models::ConnectionConfig& config);

// A driver with its own HTTP client. Throws DriverError "缺少 InfluxDB 2.x 配置" without a
// v2Config, utils::HttpError when the client cannot be built.
std::shared_ptr<InfluxDBV2Driver> make_v2_driver(models::ConnectionConfig config);

}  // namespace quorvanta::database::influxdb
