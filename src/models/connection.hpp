#pragma once
// The saved-connection record family: one connection of any server kind with its proxy,
// InfluxDB 2.x and driver options.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/s3.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::models {

// The server kind of a connection.
enum class DbType { InfluxDB, IoTDB, Prometheus, Elasticsearch, ObjectStorage };

// The kind of a connection's proxy; also the scheme of the proxy address.
enum class ProxyType { Http, Https, Socks5 };

// The proxy through which a connection's HTTP requests go (used only when enabled).
struct ProxyConfig {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret
  ProxyType proxy_type = ProxyType::Http;
};

// What an InfluxDB 2.x or 3.x server needs.
struct InfluxDBV2Config {
  std::string api_token;  // secret
  std::string organization;
  std::optional<std::string> bucket;
  bool v1_compatibility_api = false;
};

// The options of an IoTDB session.
struct IoTDBConfig {
  std::uint32_t session_pool_size = 5;
  bool enable_compression = true;
  std::string time_zone = "Asia/Shanghai";
  std::uint32_t fetch_size = 10000;
  bool enable_redirection = true;
  std::uint32_t max_retry_count = 3;
  std::uint64_t retry_interval_ms = 1000;
};

// The options of an S3-compatible object store. Secret: secret_key, session_token,
// upyun_operator_password, github_token, smms_token.
struct S3Config {
  std::optional<std::string> provider;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<bool> use_ssl;
  std::optional<bool> path_style;
  std::optional<std::string> session_token;
  std::optional<std::string> signature_version;
  std::optional<std::string> cos_app_id;
  std::optional<std::string> storage_path;
  std::optional<std::string> custom_domain;
  std::optional<std::string> url_suffix;
  std::optional<std::string> proxy_url;
  std::optional<std::string> qiniu_access_url;
  std::optional<std::string> upyun_operator;
  std::optional<std::string> upyun_operator_password;
  std::optional<std::string> upyun_service_name;
  std::optional<std::string> upyun_accelerate_url;
  std::optional<std::string> github_repo;
  std::optional<std::string> github_branch;
  std::optional<std::string> github_token;
  std::optional<std::string> smms_token;
  std::optional<std::string> smms_backup_domain;
  std::optional<std::string> imgur_client_id;
};

// The per-driver part of a connection.
struct DatabaseDriverConfig {
  std::optional<IoTDBConfig> iotdb;
  std::optional<S3Config> s3;
};

// One saved connection.
struct ConnectionConfig {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  DbType db_type = DbType::InfluxDB;
  std::optional<std::string> version = "1.x";
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret
  std::optional<std::string> database;
  bool ssl = false;
  std::uint64_t timeout = 0;  // seconds, per HTTP request
  std::uint64_t connection_timeout = 30;
  std::uint64_t query_timeout = 60;
  std::optional<std::string> default_query_language = "InfluxQL";
  std::optional<ProxyConfig> proxy_config;
  std::optional<std::string> retention_policy;
  std::optional<InfluxDBV2Config> v2_config;
  std::optional<DatabaseDriverConfig> driver_config;
  std::optional<time::Timestamp> created_at;
  std::optional<time::Timestamp> updated_at;
};

// The S3 client settings of an object-storage connection with an `s3` part (secrets already
// decrypted); the connection's username and password stand in for missing keys.
S3ConnectionConfig s3_client_settings(const S3Config& s3, const ConnectionConfig& connection);
// The same for any object-storage connection: without an `s3` part the host, username, password
// and ssl flag of the connection itself, in region "us-east-1".
S3ConnectionConfig build_s3_connection_config(const ConnectionConfig& connection);

std::string_view db_type_to_string(DbType type);
// The kind as people read it: "InfluxDB", "IoTDB", "Prometheus", "Elasticsearch",
// "ObjectStorage".
std::string_view db_type_display_name(DbType type);

// The record list as a free value (settings export, debug answers): keys sorted on writing.
boost::json::value connection_configs_to_value(const std::vector<ConnectionConfig>& configs);

}  // namespace quorvanta::models

template <>
struct quorvanta::json::EnumNames<quorvanta::models::DbType> {
  static constexpr std::array<std::string_view, 5> names = {"influxdb", "iotdb", "prometheus",
                                                            "elasticsearch", "object-storage"};
};
template <>
struct quorvanta::json::EnumNames<quorvanta::models::ProxyType> {
  static constexpr std::array<std::string_view, 3> names = {"http", "https", "socks5"};
};

QV_JSON_RECORD(quorvanta::models::ProxyConfig);
QV_JSON_RECORD(quorvanta::models::InfluxDBV2Config);
QV_JSON_RECORD(quorvanta::models::IoTDBConfig);
QV_JSON_RECORD(quorvanta::models::S3Config);
QV_JSON_RECORD(quorvanta::models::DatabaseDriverConfig);
QV_JSON_RECORD(quorvanta::models::ConnectionConfig);
