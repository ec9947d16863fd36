// The organisation and bucket commands of InfluxDB 2.x/3.x connections.

#include "app/application.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "database/client.hpp"
#include "services/admin/influxdb2_admin.hpp"
#include "services/connections/connection_service.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"

// Each command reads its arguments, gets the live client of the named connection and hands the
// work to an InfluxDB 2 admin service through admin, which turns an AdminError into a logged
// answer. Readings are answered as JSON, changes as "null". Looking up the client happens outside
// admin, so a failure there does not carry the command's phrase.
QLOG_TARGET("Quorvanta::commands::influxdb2");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;

// Runs the admin operation; its failure is answered behind the command's phrase.
template <typename Fn>
auto admin(const char* phrase, Fn&& fn) {
  try {
    // Returning the call directly also works when fn returns nothing, as for creating, deleting
    // and updating buckets.
    return fn();
  } catch (const services::AdminError& e) {
    // The phrase must hold one placeholder. The error text is an argument and not part of the
    // format, so braces in a server message do no harm.
    const std::string text = fmt::format(fmt::runtime(phrase), e.what());
    QLOG_ERROR("{}", text);
    throw CommandError(text);
  }
}

// For log lines only; the services receive the optional itself, so this placeholder text never
// reaches a request.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? *v : "(无)";
}
// A present 0 is logged as "0" and so stays distinct from a missing value.
std::string optional_number(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "(无)";
}

std::string get_influxdb2_organizations(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 InfluxDB 2.x 组织列表: {}", id);
  const auto client = live_client(c, id);
  // The success line below is reached only when no AdminError occurred, because admin either
  // returns the names or throws.
  const auto names = admin("获取组织列表失败: {}",
                           [&] { return services::list_influxdb2_organizations(*client); });
  QLOG_INFO("获取到 {} 个组织", names.size());
  return json::write(names);
}

std::string get_organization_info(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto org = c.arg<std::string>("orgName");
  QLOG_DEBUG("获取组织信息: {} - {}", id, org);
  const auto client = live_client(c, id);
  return json::write(admin("获取组织信息失败: {}",
                           [&] { return services::get_influxdb2_organization(*client, org); }));
}

std::string get_influxdb2_buckets(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  // May be missing; the service then gets an empty optional, not an empty string.
  const auto org = c.opt<std::string>("orgName");
  QLOG_DEBUG("获取 InfluxDB 2.x 存储桶列表: {} - {}", id, optional_text(org));
  const auto client = live_client(c, id);
  const auto names = admin("获取存储桶列表失败: {}",
                           [&] { return services::list_influxdb2_buckets(*client, org); });
  QLOG_INFO("获取到 {} 个存储桶", names.size());
  return json::write(names);
}

std::string get_bucket_info(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucketName");
  QLOG_DEBUG("获取存储桶信息: {} - {}", id, bucket);
  const auto client = live_client(c, id);
  return json::write(admin("获取存储桶信息失败: {}",
                           [&] { return services::lookup_influxdb2_bucket(*client, bucket); }));
}

std::string create_influxdb2_bucket(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  // Decoded into the service's own request type, which is passed on unchanged.
  const auto request = c.arg<services::CreateBucketRequest>("request");
  QLOG_DEBUG("创建 InfluxDB 2.x 存储桶: {} - {}", id, request.name);
  const auto client = live_client(c, id);
  admin("创建存储桶失败: {}", [&] { services::create_influxdb2_bucket(*client, request); });
  QLOG_INFO("存储桶 '{}' 创建成功", request.name);
  return "null";
}

std::string delete_influxdb2_bucket(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucketName");
  QLOG_DEBUG("删除 InfluxDB 2.x 存储桶: {} - {}", id, bucket);
  const auto client = live_client(c, id);
  admin("删除存储桶失败: {}", [&] { services::delete_influxdb2_bucket(*client, bucket); });
  QLOG_INFO("存储桶 '{}' 删除成功", bucket);
  return "null";
}

std::string update_bucket_retention(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucketName");
  // Passed on as given, with no conversion or range check here. A missing period reaches the
  // service as an empty optional and is not replaced by 0.
  const auto period = c.opt<std::int64_t>("retentionPeriod");
  QLOG_DEBUG("更新存储桶保留策略: {} - {} - {}", id, bucket, optional_number(period));
  const auto client = live_client(c, id);
  admin("更新保留策略失败: {}",
        [&] { services::update_influxdb2_bucket_retention(*client, bucket, period); });
  QLOG_INFO("存储桶 '{}' 保留策略更新成功", bucket);
  return "null";
}

}  // namespace

// Pairs each command name with its handler; a handler left out of this list cannot be called, as
// nothing else refers to it.
std::vector<app::CommandRow> influxdb2_commands() {
  return {
      {"get_influxdb2_organizations", get_influxdb2_organizations},
      {"get_organization_info", get_organization_info},
      {"get_influxdb2_buckets", get_influxdb2_buckets},
      {"get_bucket_info", get_bucket_info},
      {"create_influxdb2_bucket", create_influxdb2_bucket},
      {"delete_influxdb2_bucket", delete_influxdb2_bucket},
      {"update_bucket_retention", update_bucket_retention},
  };
}

}  // namespace quorvanta::commands
