/*
 * Passes each storage operation to a registry of its own, under the connection id with which the
 * constructor registered the client.
 */
#include "database/s3/object_storage_client.hpp"

#include <fmt/format.h>

#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kObjectStorage);

namespace quorvanta::database {

ObjectStorageClient::ObjectStorageClient(const models::ConnectionConfig& config, s3::Limits limits)
    : id_(config.id), registry_(limits) {
  const auto& driver = config.driver_config;
  std::string shown;
  if (!driver || !driver->s3)
    shown = fmt::format("{}:{}", config.host, config.port);
  else
    shown = driver->s3->endpoint ? *driver->s3->endpoint : std::string("默认AWS端点");
  QLOG_INFO("创建S3数据库客户端: {}", shown);
  // A connection with no driver part at all is let through; the check stands before the
  // registration, so a refused connection never gets a client.
  if (driver && !driver->s3) throw ClientError("缺少S3配置信息");
  // An empty database name leaves the default bucket unset, so callers need to test only for
  // presence.
  if (config.database && !config.database->empty()) bucket_ = config.database;
  registry_.create_s3_client(id_, models::build_s3_connection_config(config));
}

std::vector<S3BucketInfo> ObjectStorageClient::list_s3_buckets() {
  return registry_.list_s3_buckets(id_);
}

S3ObjectPage ObjectStorageClient::list_s3_objects(
    const std::string& bucket, const std::optional<std::string>& prefix,
    const std::optional<std::string>& delimiter,
    const std::optional<std::string>& continuation_token, std::optional<std::int32_t> max_keys) {
  // The registry takes max_keys before the token, the reverse of this interface's order.
  return registry_.list_s3_objects(id_, bucket, prefix, delimiter, max_keys, continuation_token);
}

void ObjectStorageClient::test_s3_connection() {
  registry_.test_s3_connection(id_);
}

}  // namespace quorvanta::database
