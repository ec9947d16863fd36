/*
 * Lists, looks up, creates, changes and deletes organisations and buckets over the InfluxDB 2.x
 * HTTP API. Each public operation passes the client through gate, which refuses other kinds and
 * yields a Target, and makes sure of a token before send is reached. Reads collapse their failures
 * into an empty optional that the operation turns into its own AdminError, while changes go
 * through send_change, which reports transport failures and refusals apart. Deleting a bucket and
 * changing its retention first resolve the name to an ID with find_bucket, because those requests
 * address the bucket by ID.
 */
#include "services/admin/influxdb2_admin.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/connection_http.hpp"
#include "database/influxdb/client.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/http_client.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::services::admin::influxdb2_admin");

namespace {

using namespace quorvanta::services;
using quorvanta::json::field;

constexpr auto kOrganizationFields =
    std::make_tuple(field("id", &OrganizationInfo::id), field("name", &OrganizationInfo::name),
                    field("description", &OrganizationInfo::description),
                    field("createdAt", &OrganizationInfo::created_at),
                    field("updatedAt", &OrganizationInfo::updated_at));

// The key "orgId" belongs to the request record. The body sent to the server spells it "orgID",
// which is why create_bucket_body builds its own object instead of writing this record.
constexpr auto kCreateBucketFields = std::make_tuple(
    field("name", &CreateBucketRequest::name), field("orgId", &CreateBucketRequest::org_id),
    field("retentionPeriod", &CreateBucketRequest::retention_period),
    field("description", &CreateBucketRequest::description));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::OrganizationInfo, "OrganizationInfo", kOrganizationFields)
QV_JSON_RECORD_IMPL(quorvanta::services::CreateBucketRequest, "CreateBucketRequest",
                    kCreateBucketFields)

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;
using database::influxdb::encode_query_value;
using database::influxdb::influx_base_url;
using database::influxdb::lossy_utf8;
using utils::http_status_text;

// Never returns; gate and find_bucket end with it on the paths that have no value to give back.
[[noreturn]] void fail(const std::string& text) {
  throw AdminError(text);
}

// The connection behind an accepted client, and which of the two accepted kinds it is.
struct Target {
  // Not owned: a Target is a short-lived view, and the configuration must outlive it.
  const models::ConnectionConfig* config = nullptr;
  bool unified = false;

  std::string base() const { return influx_base_url(*config); }
  // Tells only that the 2.x settings exist, not that the token has any text. It must be true
  // before token() is called, which dereferences those settings without a check.
  bool has_token() const { return config->v2_config.has_value(); }
  const std::string& token() const { return config->v2_config->api_token; }
};

// The first step of each operation. The object store gets a message of its own, and every other
// client without a 2.x API gets the general one.
Target gate(const database::DatabaseClient& client) {
  if (auto api = client.influxdb2_api()) return {api->config, api->unified};
  if (client.db_type() == models::DbType::ObjectStorage) fail("此操作暂不支持对象存储");
  fail("此操作仅支持 InfluxDB 2.x/3.x");
}

template <typename... Args>
void unified_debug(fmt::format_string<Args...> format, Args&&... args) {
  QV_LOG_AS(log_modules::kUnifiedClient, Debug, format, std::forward<Args>(args)...);
}

// A success is logged under the module of the client kind in use, so the same operation appears
// under different modules for a unified and a plain client.
void client_info(const Target& target, const std::string& text) {
  QV_LOG_AS(target.unified ? log_modules::kUnifiedClient : log_modules::kClient, Info, "{}", text);
}

void refuse_empty(const std::string& value, const char* text) {
  if (value.empty()) fail(text);
}

// Sends one request on the connection's own client. Transport failures and a client that
// cannot be built come back as utils::HttpError.
utils::HttpResponse send(const Target& target, std::string method, std::string url,
                         std::string body = {},
                         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  // A client is built for each request, inside this function, so a failure to build it reaches the
  // same HttpError handlers as a failure to send.
  const utils::HttpClient http = database::build_http_client(*target.config);
  utils::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Reads the token unchecked, so callers must have seen has_token() return true.
  request.headers.emplace_back("Authorization",
                               database::influxdb::token_authorization(target.token()));
  // GET and DELETE pass an empty body and therefore carry no content type.
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  // Like the plain 2.x client: a connection without a time limit gets 60 seconds.
  if (!limit && target.config->timeout == 0) limit = 60s;
  // A limit given by the caller wins. With a connection timeout of 0, a limit of 10 seconds stays
  // 10 and a missing one has become 60; with any other timeout a missing limit stays unset.
  request.timeout = limit;
  return http.send(request);
}

// The JSON answer of a GET, or nothing on any failure along the way.
std::optional<boost::json::value> get_json(const Target& target, const std::string& url,
                                           std::optional<std::chrono::milliseconds> limit = {}) {
  // Three failures end in the same empty result: no answer, a refusing status and a body that is
  // no JSON. The first two leave a warning in the log, the last does not.
  utils::HttpResponse response;
  try {
    response = send(target, "GET", url, {}, limit);
  } catch (const utils::HttpError& e) {
    QLOG_WARN("请求失败: {}", e.what());
    return std::nullopt;
  }
  if (!response.ok()) {
    QLOG_WARN("请求失败: HTTP {}", utils::http_status_text(response.status));
    return std::nullopt;
  }
  boost::system::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing, so no
  // parse exception can pass the callers, which only test for an empty result.
  boost::json::value answer = boost::json::parse(response.body, ec);
  if (ec) return std::nullopt;
  return answer;
}

// A 2.x list read to its last page. Transport failures come back as utils::HttpError.
database::influxdb::PagedList read_list(const Target& target, std::string_view path,
                                        database::influxdb::QueryParams params,
                                        std::string_view key,
                                        std::optional<std::chrono::milliseconds> limit = {}) {
  // Each page is fetched through this callback with the same token and limit. The limit holds for
  // one request, not for the whole list: at 10 seconds, three pages may take up to 30.
  const auto get = [&](const std::string& url) { return send(target, "GET", url, {}, limit); };
  return database::influxdb::read_all_pages(get, target.base(), path, params, key);
}

// The names of a list read to its end; nothing on any failure along the way.
std::optional<std::vector<std::string>> list_names(
    const Target& target, std::string_view path, database::influxdb::QueryParams params,
    std::string_view key, std::optional<std::chrono::milliseconds> limit = {}) {
  database::influxdb::PagedList list;
  try {
    list = read_list(target, path, params, key, limit);
  } catch (const utils::HttpError& e) {
    QLOG_WARN("请求失败: {}", e.what());
    return std::nullopt;
  }
  if (list.outcome == database::influxdb::PagedListOutcome::Refused)
    QLOG_WARN("请求失败: HTTP {}", utils::http_status_text(list.status));
  // A list that broke off is dropped whole, since the callers could not tell a partial list from a
  // full one. Only a refusal has an HTTP status to log.
  if (list.outcome != database::influxdb::PagedListOutcome::Complete) return std::nullopt;
  return database::influxdb::names_of(list.items);
}

// A missing key, a null and a value of another type all give nothing, while an empty text is kept
// as a present value.
std::optional<std::string> optional_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// The status text of a refused change: "404 Not Found" and the body.
std::string refusal_body(const utils::HttpResponse& response) {
  // The server may send any bytes, so the body is made valid UTF-8 before it becomes part of an
  // error text. An empty body gets a fixed phrase, so that the message does not end after its
  // colon.
  return response.body.empty() ? std::string("未知错误") : lossy_utf8(response.body);
}

// Format texts with a fixed number of placeholders: request takes the cause, status takes the
// status text and then the body, success takes the bucket name. They are parsed at run time, so a
// wrong placeholder compiles and throws only when the text is used.
struct ChangeTexts {
  const char* request;  // the request was not sent
  const char* status;   // the server refused it
  const char* success;
};

// Shared by create, delete and retention update. Returning normally means the server accepted the
// change; the answer body is not read then, and the success shows only in the log.
void send_change(const Target& target, const ChangeTexts& texts, const std::string& bucket,
                 std::string method, std::string url, std::string body) {
  utils::HttpResponse response;
  try {
    response = send(target, std::move(method), std::move(url), std::move(body));
  } catch (const utils::HttpError& e) {
    fail(fmt::format(fmt::runtime(texts.request), e.what()));
  }
  if (!response.ok())
    fail(fmt::format(fmt::runtime(texts.status), utils::http_status_text(response.status),
                     refusal_body(response)));
  client_info(target, fmt::format(fmt::runtime(texts.success), bucket));
}

// A period of 3600 gives {"everySeconds":3600,"type":"expire"}, and 0 means that the data never
// expires.
boost::json::object expire_rule(std::int64_t seconds) {
  boost::json::object rule;
  rule["everySeconds"] = seconds;
  rule["type"] = "expire";
  return rule;
}

}  // namespace

std::vector<std::string> list_influxdb2_organizations(const database::DatabaseClient& client) {
  const Target target = gate(client);
  // The text is chosen before any request, as the missing token and the failed list share it. The
  // exact cause of a failed request goes only to the log.
  const std::string failure = target.unified
                                  ? "无法获取组织列表"
                                  : "无法获取组织列表：API 请求失败，请检查连接配置和网络状态";
  if (target.unified) unified_debug("获取 InfluxDB 2.x 组织列表");
  if (!target.has_token()) fail(failure);
  auto names = list_names(target, database::influxdb::route::kV2Orgs, {}, "orgs");
  if (!names) fail(failure);
  return std::move(*names);
}

OrganizationInfo get_influxdb2_organization(const database::DatabaseClient& client,
                                            const std::string& organization) {
  const Target target = gate(client);
  if (target.unified) unified_debug("获取组织信息: {}", organization);
  const std::string failure = fmt::format("无法获取组织 {} 的详细信息", organization);
  refuse_empty(organization, "组织名称不能为空");
  if (!target.has_token()) fail(failure);
  const auto answer =
      get_json(target, target.base() + "/api/v2/orgs?org=" + encode_query_value(organization));
  // Each step yields a null pointer when the answer lacks the expected shape, so a failed request,
  // a top level that is no object and a missing list all reach the one check below.
  const auto* top = answer ? answer->if_object() : nullptr;
  const auto* orgs = top ? top->if_contains("orgs") : nullptr;
  // An empty list means that the organisation was not found. Refusing it here also guarantees the
  // element at index 0 that is read next.
  if (!orgs || !orgs->is_array() || orgs->get_array().empty()) fail(failure);

  OrganizationInfo info;
  if (const auto* first = orgs->get_array()[0].if_object()) {
    // An ID or name that is missing becomes an empty text, while the description and the two times
    // stay unset, so absence remains visible for them.
    info.id = optional_text(*first, "id").value_or("");
    info.name = optional_text(*first, "name").value_or("");
    info.description = optional_text(*first, "description");
    info.created_at = optional_text(*first, "createdAt");
    info.updated_at = optional_text(*first, "updatedAt");
  }
  return info;
}

std::vector<std::string> list_influxdb2_buckets(const database::DatabaseClient& client,
                                                const std::optional<std::string>& organization) {
  const Target target = gate(client);
  // No organisation means the buckets of all that the token can see, whereas an empty name is
  // refused instead of being taken for that.
  if (organization) refuse_empty(*organization, "组织名称不能为空");

  std::string failure;
  std::optional<std::chrono::milliseconds> limit;
  if (organization && target.unified) {
    unified_debug("获取组织 {} 的存储桶列表", *organization);
    failure = fmt::format("无法获取组织 {} 的存储桶列表", *organization);
  } else if (organization) {
    failure = fmt::format("无法获取组织 {} 的存储桶列表：API 请求失败，请检查连接配置和权限",
                          *organization);
    // Only the plain client asking for one organisation gets this limit. It replaces the
    // connection's own timeout and the 60 seconds that send would otherwise set.
    limit = 10s;
  } else {
    if (target.unified) unified_debug("获取 InfluxDB 2.x 存储桶列表");
    failure = "无法获取存储桶列表";
  }
  if (!target.has_token()) fail(failure);

  using database::influxdb::route::kV2Buckets;
  if (!organization && !target.unified) {
    // The plain client without an organisation tells the transport and the status apart.
    database::influxdb::PagedList list;
    try {
      list = read_list(target, kV2Buckets, {}, "buckets");
    } catch (const utils::HttpError& e) {
      fail(fmt::format("获取存储桶列表请求失败: {}", e.what()));
    }
    // Only a refusal carries a status worth showing. Any other incomplete outcome falls to the
    // general text on the next check.
    if (list.outcome == database::influxdb::PagedListOutcome::Refused)
      fail(fmt::format("获取存储桶列表失败: HTTP {}", utils::http_status_text(list.status)));
    if (list.outcome != database::influxdb::PagedListOutcome::Complete) fail(failure);
    return database::influxdb::names_of(list.items);
  }
  // From here on the causes are no longer told apart: list_names logs them and gives an empty
  // result, which becomes the text chosen above.
  auto names = organization
                   ? list_names(target, kV2Buckets, {{"org", *organization}}, "buckets", limit)
                   : list_names(target, kV2Buckets, {}, "buckets", limit);
  if (!names) fail(failure);
  return std::move(*names);
}

namespace {

// The bucket of exactly that name; with its organisation's name only when asked, as the changes
// need the IDs alone.
models::BucketInfo find_bucket(const database::DatabaseClient& client, const std::string& bucket,
                               bool with_organization_name) {
  const Target target = gate(client);
  if (target.unified) unified_debug("获取存储桶信息: {}", bucket);
  const std::string failure = fmt::format("无法获取存储桶 {} 的详细信息", bucket);
  refuse_empty(bucket, "存储桶名称不能为空");
  if (!target.has_token()) fail(failure);
  const auto answer =
      get_json(target, target.base() + "/api/v2/buckets?name=" + encode_query_value(bucket));
  const auto* top = answer ? answer->if_object() : nullptr;
  const auto* buckets = top ? top->if_contains("buckets") : nullptr;
  // An empty list passes this check and simply finds no match in the loop, which ends in the same
  // failure text.
  if (!buckets || !buckets->is_array()) fail(failure);
  // Only the bucket of exactly that name: a server that ignores the filter must not make the
  // changes below hit another bucket.
  for (const auto& element : buckets->get_array()) {
    const auto* object = element.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    // The comparison is exact and case counts: a search for "logs" passes over "Logs" and "logs2".
    // Elements without a text name are skipped too.
    if (!name || !name->is_string() || name->get_string() != bucket) continue;
    // The reader expects a whole answer, so the chosen element is wrapped in a list of its own.
    // Given the full answer, it could not be told which bucket was matched here.
    auto info = database::bucket_info_from_answer(
        boost::json::object{{"buckets", boost::json::array{element}}});
    if (!info) continue;
    if (with_organization_name && info->org_name.empty()) {
      // A bucket names its organisation only by ID.
      const auto get = [&](const std::string& url) { return send(target, "GET", url); };
      try {
        // A second request, made only for display. When it fails, the name stays empty and the
        // bucket is still returned.
        info->org_name =
            database::influxdb::organization_name(get, target.base(), info->org_id).value_or("");
      } catch (const utils::HttpError& e) {
        QLOG_WARN("获取组织名称失败: {}", e.what());
      }
    }
    return std::move(*info);
  }
  fail(failure);
}

}  // namespace

models::BucketInfo lookup_influxdb2_bucket(const database::DatabaseClient& client,
                                           const std::string& bucket) {
  return find_bucket(client, bucket, true);
}

// Absent options leave their keys out altogether. A period of 86400 adds one expire rule of a day,
// an explicit 0 adds a rule of 0 seconds, and no period sends no "retentionRules" key.
std::string create_bucket_body(const CreateBucketRequest& request) {
  boost::json::object body;
  if (request.description) body["description"] = *request.description;
  body["name"] = request.name;
  body["orgID"] = request.org_id;
  if (request.retention_period)
    body["retentionRules"] = boost::json::array{expire_rule(*request.retention_period)};
  return json::write_value(body);
}

// Name and organisation are repeated from the bucket just looked up, so only the retention
// changes. Unlike on creation, a missing period is sent as a rule, which switches expiry off.
std::string retention_update_body(const models::BucketInfo& bucket,
                                  std::optional<std::int64_t> retention_period) {
  boost::json::object body;
  body["name"] = bucket.name;
  body["orgID"] = bucket.org_id;
  // An empty rule list leaves the rules as they are; infinite retention is a rule of 0 seconds.
  body["retentionRules"] = boost::json::array{expire_rule(retention_period.value_or(0))};
  return json::write_value(body);
}

void create_influxdb2_bucket(const database::DatabaseClient& client,
                             const CreateBucketRequest& request) {
  const Target target = gate(client);
  if (target.unified) unified_debug("创建存储桶: {}", request.name);
  // Both texts are checked before the request, so an incomplete form is answered without asking
  // the server.
  refuse_empty(request.name, "存储桶名称不能为空");
  refuse_empty(request.org_id, "组织 ID 不能为空");
  if (!target.has_token()) fail("缺少 InfluxDB 2.x 配置");
  send_change(target, {"创建存储桶请求失败: {}", "创建存储桶失败 ({}): {}", "存储桶 '{}' 创建成功"},
              request.name, "POST", target.base() + "/api/v2/buckets", create_bucket_body(request));
}

void delete_influxdb2_bucket(const database::DatabaseClient& client, const std::string& bucket) {
  const Target target = gate(client);
  if (target.unified) unified_debug("删除存储桶: {}", bucket);
  // The server's own buckets (_monitoring, _tasks; user buckets cannot begin with "_") hold
  // what it needs to run: its own tools refuse to delete them, and so does this.
  if (bucket.starts_with('_')) fail(fmt::format("不能删除系统存储桶 '{}'", bucket));
  if (!target.has_token()) fail("缺少 InfluxDB 2.x 配置");
  // The organisation's name is not needed for a deletion, and false spares the request for it. An
  // empty bucket name is refused inside this call.
  const models::BucketInfo found = find_bucket(client, bucket, false);
  // Without an ID the address would end at "/api/v2/buckets/" and name no single bucket, so
  // nothing is sent.
  if (found.id.empty()) fail(fmt::format("无法获取存储桶 {} 的详细信息", bucket));
  send_change(target, {"删除存储桶请求失败: {}", "删除存储桶失败 ({}): {}", "存储桶 '{}' 删除成功"},
              bucket, "DELETE", target.base() + "/api/v2/buckets/" + encode_query_value(found.id),
              {});
}

void update_influxdb2_bucket_retention(const database::DatabaseClient& client,
                                       const std::string& bucket,
                                       std::optional<std::int64_t> retention_period) {
  const Target target = gate(client);
  if (target.unified) unified_debug("更新存储桶保留策略: {}", bucket);
  if (!target.has_token()) fail("缺少 InfluxDB 2.x 配置");
  // The lookup supplies the ID for the address as well as the name and organisation ID for the
  // body, so it has to come before the change. The refusal of names that begin with "_" belongs to
  // deletion alone.
  const models::BucketInfo found = find_bucket(client, bucket, false);
  if (found.id.empty()) fail(fmt::format("无法获取存储桶 {} 的详细信息", bucket));
  send_change(
      target,
      {"更新保留策略请求失败: {}", "更新保留策略失败 ({}): {}", "存储桶 '{}' 保留策略更新成功"},
      bucket, "PATCH", target.base() + "/api/v2/buckets/" + encode_query_value(found.id),
      retention_update_body(found, retention_period));
}

}  // namespace quorvanta::services
