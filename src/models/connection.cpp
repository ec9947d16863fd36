/*
 * Turns a saved connection into S3 client settings and binds the connection records to their JSON
 * keys. For the settings, build_s3_connection_config picks the source: an s3 driver part goes
 * through s3_client_settings, and without one the connection's own host, credentials and ssl flag
 * are used. For JSON, one table per record pairs each key with a member, and the macros at the end
 * tie type, record name and table together. A member added to one of these structs therefore needs
 * a row in its table too.
 */
#include "models/connection.hpp"

namespace quorvanta::models {

std::string_view db_type_to_string(DbType type) {
  return json::enum_name(type);
}

// This label is not the JSON name: ObjectStorage gives "ObjectStorage" here but stands as
// "object-storage" in the header's EnumNames list. The views point at string literals, so they
// stay valid as long as the program runs.
std::string_view db_type_display_name(DbType type) {
  switch (type) {
    case DbType::InfluxDB:
      return "InfluxDB";
    case DbType::IoTDB:
      return "IoTDB";
    case DbType::Prometheus:
      return "Prometheus";
    case DbType::Elasticsearch:
      return "Elasticsearch";
    case DbType::ObjectStorage:
      return "ObjectStorage";
  }
  // Reached only when type holds a number outside the enumerators, such as one made by a cast. The
  // switch has no default label, so a compiler can warn when a new kind lacks a case.
  return "Unknown";
}

S3ConnectionConfig s3_client_settings(const S3Config& s3, const ConnectionConfig& connection) {
  // Makes an optional holding "" count as unset. A region of "" therefore ends as "us-east-1"
  // below, not as an empty region.
  auto non_empty = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
  };
  S3ConnectionConfig out;
  out.endpoint = non_empty(s3.endpoint);
  out.region = non_empty(s3.region).value_or("us-east-1");
  // Presence decides here, not content: an unset access_key falls back to the username, and to ""
  // if that is unset too, but an access_key of "" stays "". The secret key follows the same rule
  // with the password.
  out.access_key = s3.access_key ? *s3.access_key : connection.username.value_or("");
  out.secret_key = s3.secret_key ? *s3.secret_key : connection.password.value_or("");
  out.session_token = non_empty(s3.session_token);
  // Unset means true whatever connection.ssl says; the connection's own flag counts only when
  // there is no s3 part.
  out.use_ssl = s3.use_ssl.value_or(true);
  out.path_style = s3.path_style.value_or(false);
  out.custom_domain = non_empty(s3.custom_domain);
  return out;
}

S3ConnectionConfig build_s3_connection_config(const ConnectionConfig& connection) {
  // Both tests are needed because driver_config may hold just an iotdb part. An s3 part wins even
  // with all its members unset: the host is then not taken as endpoint, though username and
  // password still fill in for the keys.
  if (connection.driver_config && connection.driver_config->s3)
    return s3_client_settings(*connection.driver_config->s3, connection);
  S3ConnectionConfig out;
  if (!connection.host.empty()) out.endpoint = connection.host;
  out.region = "us-east-1";
  out.access_key = connection.username.value_or("");
  out.secret_key = connection.password.value_or("");
  out.use_ssl = connection.ssl;
  out.path_style = false;
  return out;
}

boost::json::value connection_configs_to_value(const std::vector<ConnectionConfig>& configs) {
  return json::to_value(configs);
}

}  // namespace quorvanta::models

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kProxyFields = std::make_tuple(
    field("enabled", &ProxyConfig::enabled), field("host", &ProxyConfig::host),
    field("port", &ProxyConfig::port), field("username", &ProxyConfig::username),
    field("password", &ProxyConfig::password), field("proxyType", &ProxyConfig::proxy_type));

constexpr auto kV2Fields =
    std::make_tuple(field("apiToken", &InfluxDBV2Config::api_token),
                    field("organization", &InfluxDBV2Config::organization),
                    field("bucket", &InfluxDBV2Config::bucket),
                    field("v1CompatibilityApi", &InfluxDBV2Config::v1_compatibility_api));

// The def values repeat the member initialisers in the header, for example 5 for the pool size and
// 10000 for the fetch size, so change both places together. Each lambda returns the member's own
// type, which is why the 64-bit interval is spelled std::uint64_t{1000} and not 1000u.
constexpr auto kIoTDBFields = std::make_tuple(
    field("sessionPoolSize", &IoTDBConfig::session_pool_size).def([] { return 5u; }),
    field("enableCompression", &IoTDBConfig::enable_compression).def([] { return true; }),
    field("timeZone", &IoTDBConfig::time_zone).def([] { return std::string("Asia/Shanghai"); }),
    field("fetchSize", &IoTDBConfig::fetch_size).def([] { return 10000u; }),
    field("enableRedirection", &IoTDBConfig::enable_redirection).def([] { return true; }),
    field("maxRetryCount", &IoTDBConfig::max_retry_count).def([] { return 3u; }),
    field("retryIntervalMs", &IoTDBConfig::retry_interval_ms).def([] {
      return std::uint64_t{1000};
    }));

constexpr auto kS3Fields = std::make_tuple(
    field("provider", &S3Config::provider), field("endpoint", &S3Config::endpoint),
    field("region", &S3Config::region), field("accessKey", &S3Config::access_key),
    field("secretKey", &S3Config::secret_key), field("useSSL", &S3Config::use_ssl),
    field("pathStyle", &S3Config::path_style), field("sessionToken", &S3Config::session_token),
    field("signatureVersion", &S3Config::signature_version),
    field("cosAppId", &S3Config::cos_app_id), field("storagePath", &S3Config::storage_path),
    field("customDomain", &S3Config::custom_domain), field("urlSuffix", &S3Config::url_suffix),
    field("proxyUrl", &S3Config::proxy_url), field("qiniuAccessUrl", &S3Config::qiniu_access_url),
    field("upyunOperator", &S3Config::upyun_operator),
    field("upyunOperatorPassword", &S3Config::upyun_operator_password),
    field("upyunServiceName", &S3Config::upyun_service_name),
    field("upyunAccelerateUrl", &S3Config::upyun_accelerate_url),
    field("githubRepo", &S3Config::github_repo), field("githubBranch", &S3Config::github_branch),
    field("githubToken", &S3Config::github_token), field("smmsToken", &S3Config::smms_token),
    field("smmsBackupDomain", &S3Config::smms_backup_domain),
    field("imgurClientId", &S3Config::imgur_client_id));

constexpr auto kDriverFields = std::make_tuple(field("iotdb", &DatabaseDriverConfig::iotdb),
                                               field("s3", &DatabaseDriverConfig::s3));

using OptText = std::optional<std::string>;

// Keys are in camel case except created_at and updated_at; changing those two for uniformity would
// change the JSON form of the record. OptText gives the lambdas for version and
// defaultQueryLanguage the optional type of their members.
constexpr auto kConnectionFields = std::make_tuple(
    field("id", &ConnectionConfig::id), field("name", &ConnectionConfig::name),
    field("description", &ConnectionConfig::description),
    field("dbType", &ConnectionConfig::db_type).def([] { return DbType::InfluxDB; }),
    field("version", &ConnectionConfig::version).def([] { return OptText("1.x"); }),
    field("host", &ConnectionConfig::host), field("port", &ConnectionConfig::port),
    field("username", &ConnectionConfig::username), field("password", &ConnectionConfig::password),
    field("database", &ConnectionConfig::database), field("ssl", &ConnectionConfig::ssl),
    field("timeout", &ConnectionConfig::timeout),
    field("connectionTimeout", &ConnectionConfig::connection_timeout).def([] {
      return std::uint64_t{30};
    }),
    field("queryTimeout", &ConnectionConfig::query_timeout).def([] { return std::uint64_t{60}; }),
    field("defaultQueryLanguage", &ConnectionConfig::default_query_language).def([] {
      return OptText("InfluxQL");
    }),
    field("proxyConfig", &ConnectionConfig::proxy_config),
    field("retentionPolicy", &ConnectionConfig::retention_policy),
    field("v2Config", &ConnectionConfig::v2_config),
    field("driverConfig", &ConnectionConfig::driver_config),
    field("created_at", &ConnectionConfig::created_at).def(),
    field("updated_at", &ConnectionConfig::updated_at).def());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::ProxyConfig, "ProxyConfig", kProxyFields)
QV_JSON_RECORD_IMPL(quorvanta::models::InfluxDBV2Config, "InfluxDBV2Config", kV2Fields)
QV_JSON_RECORD_IMPL(quorvanta::models::IoTDBConfig, "IoTDBConfig", kIoTDBFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3Config, "S3Config", kS3Fields)
QV_JSON_RECORD_IMPL(quorvanta::models::DatabaseDriverConfig, "DatabaseDriverConfig", kDriverFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ConnectionConfig, "ConnectionConfig", kConnectionFields)
