#include "database/influxdb/v3_driver.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/detector.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::database::influxdb::v3_driver");

namespace quorvanta::database::influxdb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoRetentionPolicies = "InfluxDB 3.x 不支持传统的保留策略";

[[noreturn]] void fail(std::string message) {
  throw DriverError(std::move(message));
}

// The names of rows that start with a text.
std::vector<std::string> first_texts(const std::vector<models::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (!row.empty() && row.front().is_string()) out.emplace_back(row.front().get_string());
  return out;
}

// The database a statement runs in when the request names none: the connection's bucket or
// database, as the server needs one for every statement.
std::optional<std::string> default_database(const models::ConnectionConfig& config) {
  if (config.v2_config && config.v2_config->bucket && !config.v2_config->bucket->empty())
    return config.v2_config->bucket;
  if (config.database && !config.database->empty()) return config.database;
  return std::nullopt;
}

}  // namespace

std::string sql_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string v3_list_tables_statement(std::string_view database) {
  return fmt::format("SHOW TABLES FROM {}", sql_identifier(database));
}

std::string v3_describe_statement(std::string_view database, std::string_view table) {
  return fmt::format("DESCRIBE {}.{}", sql_identifier(database), sql_identifier(table));
}

std::string v3_create_database_statement(std::string_view name) {
  return fmt::format("CREATE DATABASE {}", sql_identifier(name));
}

std::string v3_drop_database_statement(std::string_view name) {
  return fmt::format("DROP DATABASE {}", sql_identifier(name));
}

std::shared_ptr<InfluxDBV3Driver> make_v3_driver(models::ConnectionConfig config,
                                                 FlightConnector connector) {
  if (!config.v2_config) fail("缺少 InfluxDB 3.x 配置");
  return std::make_shared<InfluxDBV3Driver>(std::move(config), std::move(connector));
}

InfluxDBV3Driver::InfluxDBV3Driver(models::ConnectionConfig config, FlightConnector connector)
    : config_(std::move(config)),
      base_url_(influx_base_url(config_)),
      token_(config_.v2_config ? config_.v2_config->api_token : std::string()),
      connector_(std::move(connector)) {
  QLOG_INFO("创建 InfluxDB 3.x FlightSQL 驱动: {}", base_url_);
}

std::shared_ptr<FlightStatementClient> InfluxDBV3Driver::get_flight_client() {
  // Held across the connect: statements that start together on a new driver connect once.
  std::lock_guard lock(slot_mutex_);
  if (!slot_) {
    QLOG_DEBUG("创建 FlightSQL 客户端连接");
    slot_ = connector_(config_);
    QLOG_INFO("FlightSQL 客户端连接成功");
  }
  return slot_;
}

const DriverCapabilities& InfluxDBV3Driver::capabilities() const {
  return v3_capabilities();
}

DriverQueryResult InfluxDBV3Driver::query(const DriverQuery& query) {
  QLOG_DEBUG("执行查询: {}", query.query);
  const auto start = Clock::now();
  switch (query.language) {
    case QueryLanguage::SQL:
      break;
    case QueryLanguage::InfluxQL:
      QLOG_WARN("InfluxQL 通过 FlightSQL 的支持可能因版本而异");
      break;
    case QueryLanguage::Flux:
      fail("InfluxDB 3.x 不支持 Flux 查询语言");
  }
  DriverQueryResult result = execute_flightsql_query(
      query.query, query.database ? query.database : default_database(config_));
  result.row_count = result.rows.size();
  result.execution_time = time::elapsed_ms(start);
  QLOG_INFO("查询执行完成，耗时: {}ms，返回 {} 行", *result.execution_time, result.row_count);
  return result;
}

DriverQueryResult InfluxDBV3Driver::execute_flightsql_query(
    const std::string& statement, const std::optional<std::string>& database) {
  QLOG_DEBUG("执行 SQL 查询: {}", statement);
  return get_flight_client()->run(statement, database);
}

DriverQueryResult InfluxDBV3Driver::sql(std::string statement,
                                        std::optional<std::string> database) {
  DriverQuery q;
  q.query = std::move(statement);
  q.database = std::move(database);
  q.language = QueryLanguage::SQL;
  return query(q);
}

void InfluxDBV3Driver::write(const std::string& line_protocol, const DriverWriteRequest& request) {
  QLOG_DEBUG("通过 HTTP API 写入数据");
  std::optional<utils::HttpClient> client;
  try {
    // Through the connection's proxy, with its time limits and certificate setting.
    client.emplace(database::build_http_client(config_));
  } catch (const utils::HttpError& e) {
    fail(e.what());
  }
  utils::HttpRequest http;
  http.method = "POST";
  // Real 3.x servers take line protocol on the 2.x write route, with the database as bucket;
  // the precision is named because a 3.x server would otherwise guess it from the digits.
  http.url =
      api_url(base_url_, route::kV2Write, {{"bucket", request.database}, {"precision", "ns"}});
  http.headers.emplace_back("Authorization", bearer_authorization(token_));
  http.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  http.body = line_protocol;
  http.deadline = request.deadline;
  utils::HttpResponse response;
  try {
    response = client->send(http);
  } catch (const utils::HttpError& e) {
    std::throw_with_nested(DriverError(fmt::format("写入请求失败: {}", e.what())));
  }
  if (response.ok()) {
    QLOG_INFO("数据写入成功");
    return;
  }
  fail(fmt::format("写入失败 ({}): {}", http_status_text(response.status),
                   lossy_utf8(response.body)));
}

DriverHealth InfluxDBV3Driver::health() {
  return check_influxdb_health(config_, capabilities());
}

std::uint64_t InfluxDBV3Driver::test_connection() {
  const auto start = Clock::now();
  sql("SELECT 1", std::nullopt);
  const std::uint64_t latency = time::elapsed_ms(start);
  QLOG_INFO("连接测试成功，延迟: {}ms", latency);
  return latency;
}

void InfluxDBV3Driver::close() {
  std::shared_ptr<FlightStatementClient> taken;
  {
    std::lock_guard lock(slot_mutex_);
    taken = std::move(slot_);
    slot_.reset();
  }
  if (taken) QLOG_INFO("InfluxDB 3.x FlightSQL 驱动已关闭");
}

std::vector<std::string> InfluxDBV3Driver::list_databases(std::optional<utils::Deadline>) {
  QLOG_DEBUG("获取数据库列表");
  return first_texts(sql("SHOW DATABASES", std::nullopt).rows);
}

std::vector<std::string> InfluxDBV3Driver::list_measurements(const std::string& database) {
  QLOG_DEBUG("获取表列表: {}", database);
  return first_texts(sql(v3_list_tables_statement(database), database).rows);
}

MeasurementSchema InfluxDBV3Driver::describe_measurement(const std::string& database,
                                                         const std::string& measurement) {
  QLOG_DEBUG("描述表: {}.{}", database, measurement);
  const DriverQueryResult result = sql(v3_describe_statement(database, measurement), database);
  MeasurementSchema schema;
  schema.name = measurement;
  for (const auto& row : result.rows) {
    if (row.size() < 2 || !row[0].is_string()) continue;
    const std::string type = row[1].is_string() ? std::string(row[1].get_string()) : "unknown";
    schema.fields.push_back({std::string(row[0].get_string()), models::parse_field_type(type)});
  }
  return schema;
}

void InfluxDBV3Driver::create_database(const std::string& name) {
  QLOG_DEBUG("创建数据库: {}", name);
  sql(v3_create_database_statement(name), std::nullopt);
  QLOG_INFO("数据库创建成功: {}", name);
}

void InfluxDBV3Driver::drop_database(const std::string& name) {
  QLOG_DEBUG("删除数据库: {}", name);
  sql(v3_drop_database_statement(name), std::nullopt);
  QLOG_INFO("数据库删除成功: {}", name);
}

std::vector<DriverRetentionPolicy> InfluxDBV3Driver::list_retention_policies(const std::string&) {
  QLOG_WARN("{}", kNoRetentionPolicies);
  return {};
}

void InfluxDBV3Driver::create_retention_policy(const std::string&, const RetentionPolicySpec&) {
  fail(std::string(kNoRetentionPolicies));
}

void InfluxDBV3Driver::drop_retention_policy(const std::string&, const std::string&) {
  fail(std::string(kNoRetentionPolicies));
}

}  // namespace quorvanta::database::influxdb
