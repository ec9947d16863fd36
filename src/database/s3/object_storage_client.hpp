#pragma once
// The object-storage kind of the database client: the listing, tree and test operations of an
// object-storage connection on a registry of its own that holds the connection's one client.

#include <memory>
#include <optional>
#include <string>

#include "database/kind_interfaces.hpp"
#include "database/s3/registry.hpp"
#include "models/connection.hpp"

namespace quorvanta::database {

class ObjectStorageClient final : public S3DatabaseClient {
 public:
  // Builds the connection's client; throws ClientError "缺少S3配置信息" when the connection has
  // a driver part without an `s3` member.
  explicit ObjectStorageClient(const models::ConnectionConfig& config, s3::Limits limits = {});

  const std::string& connection_id() const override { return id_; }
  const std::optional<std::string>& default_bucket() const override { return bucket_; }
  std::vector<S3BucketInfo> list_s3_buckets() override;
  S3ObjectPage list_s3_objects(const std::string& bucket, const std::optional<std::string>& prefix,
                               const std::optional<std::string>& delimiter,
                               const std::optional<std::string>& continuation_token,
                               std::optional<std::int32_t> max_keys) override;
  void test_s3_connection() override;

 private:
  std::string id_;
  std::optional<std::string> bucket_;
  S3ClientManager registry_;
};

}  // namespace quorvanta::database
