#pragma once
// Organisations and buckets of an InfluxDB 2.x/3.x connection through the server's HTTP API.
// Only the plain 2.x client and the unified client are served; each request goes through the
// connection's own HTTP client (proxy, TLS, time limit). Every function throws AdminError
// whose what() is the inner text that the command puts behind its own phrase.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/structure.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services {

class AdminError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OrganizationInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

struct CreateBucketRequest {
  std::string name;
  std::string org_id;
  std::optional<std::int64_t> retention_period;  // seconds
  std::optional<std::string> description;
};

std::vector<std::string> list_influxdb2_organizations(const database::DatabaseClient& client);
OrganizationInfo get_influxdb2_organization(const database::DatabaseClient& client,
                                            const std::string& organization);

// Every bucket the token can see when no organisation is given.
std::vector<std::string> list_influxdb2_buckets(const database::DatabaseClient& client,
                                                const std::optional<std::string>& organization);
// The bucket whose name is exactly `bucket`; "无法获取存储桶 {} 的详细信息" otherwise.
models::BucketInfo lookup_influxdb2_bucket(const database::DatabaseClient& client,
                                           const std::string& bucket);

void create_influxdb2_bucket(const database::DatabaseClient& client,
                             const CreateBucketRequest& request);
void delete_influxdb2_bucket(const database::DatabaseClient& client, const std::string& bucket);
// Replaces the bucket's retention rules: one expire rule, or none without a period.
void update_influxdb2_bucket_retention(const database::DatabaseClient& client,
                                       const std::string& bucket,
                                       std::optional<std::int64_t> retention_period);

// The compact request bodies, keys in byte order.
std::string create_bucket_body(const CreateBucketRequest& request);
std::string retention_update_body(const models::BucketInfo& bucket,
                                  std::optional<std::int64_t> retention_period);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::OrganizationInfo);
QV_JSON_RECORD(quorvanta::services::CreateBucketRequest);
