/*
 * Talks to an InfluxDB 2.x server over HTTP and turns its answers into driver results. Each
 * request takes its address from url() and its token header from request(), then goes out either
 * through send() or, where the error text needs its own prefix, straight through the client. Flux
 * programs go through query() and come back as CSV, which is also how measurements, fields and
 * tags are listed; InfluxQL takes the 1.x query route and the 1.x answer decoder. Buckets and
 * organizations are handled through JSON routes. Transport failures, refused requests and
 * unreadable answers end in fail() or fail_over_transport().
 */
#include "database/influxdb/v2_driver.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/detector.hpp"
#include "database/influxdb/flux.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "database/influxdb/v1_result.hpp"
#include "models/database_error.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::database::influxdb::v2_driver");

namespace quorvanta::database::influxdb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoRetentionPolicies =
    "InfluxDB 2.x 不支持传统的保留策略，请使用存储桶的保留规则";
constexpr std::string_view kAuthFailed = "认证失败: API Token 无效或没有权限";

// Marked noreturn, so functions such as organization_id() may end in a call to it without a return
// statement, and code after a failed check may rely on that check having held.
[[noreturn]] void fail(std::string message) {
  throw DriverError(std::move(message));
}

// Inside the handler of a transport failure: the failure stays reachable under the error, so
// that its kind can be told without reading the text.
[[noreturn]] void fail_over_transport(std::string message) {
  std::throw_with_nested(DriverError(std::move(message)));
}

// The body as JSON; the parser's message when it is not.
boost::json::value parse_json_body(const std::string& body) {
  // Turns the parser's exception into a DriverError, so callers of the JSON routes see one error
  // type for a bad body and for a refused request.
  try {
    return json::parse_value(body);
  } catch (const json::JsonError& e) {
    fail(e.what());
  }
}

// Ends in a newline because the program text is appended directly after it: the import has to
// stand as its own statement ahead of the schema call.
const std::string kSchemaImport = "import \"influxdata/influxdb/schema\"\n";

}  // namespace

// For a bucket named metrics the program is the import line followed by
// schema.measurements(bucket: "metrics"). The name goes in through flux_string_literal, never as
// raw text, since it becomes part of a program the server runs.
std::string v2_measurements_program(std::string_view bucket) {
  return fmt::format("{}schema.measurements(bucket: {})", kSchemaImport,
                     flux_string_literal(bucket));
}

// Both names are turned into Flux literals; the predicate compares _measurement for equality, so
// only the keys of that exact measurement are listed.
std::string v2_field_keys_program(std::string_view bucket, std::string_view measurement) {
  return fmt::format("{}schema.fieldKeys(bucket: {}, predicate: (r) => r._measurement == {})",
                     kSchemaImport, flux_string_literal(bucket), flux_string_literal(measurement));
}

std::string v2_tag_keys_program(std::string_view bucket, std::string_view measurement) {
  return fmt::format("{}schema.tagKeys(bucket: {}, predicate: (r) => r._measurement == {})",
                     kSchemaImport, flux_string_literal(bucket), flux_string_literal(measurement));
}

// Works on a copy, so the caller's configuration keeps its proxy settings while the client is
// built without them.
utils::HttpClient build_v2_driver_http_client(const models::ConnectionConfig& config) {
  models::ConnectionConfig without_proxy = config;
  without_proxy.proxy_config.reset();
  return database::build_http_client(without_proxy);
}

// The 2.x settings are checked before any client is built. The client must also be built before
// the return statement, because config is moved from there.
std::shared_ptr<InfluxDBV2Driver> make_v2_driver(models::ConnectionConfig config) {
  if (!config.v2_config) fail("缺少 InfluxDB 2.x 配置");
  utils::HttpClient client = build_v2_driver_http_client(config);
  return std::make_shared<InfluxDBV2Driver>(std::move(config), std::move(client));
}

InfluxDBV2Driver::InfluxDBV2Driver(models::ConnectionConfig config, utils::HttpClient client)
    : config_(std::move(config)), base_url_(influx_base_url(config_)), client_(std::move(client)) {
  if (config_.v2_config) {
    token_ = config_.v2_config->api_token;
    organization_ = config_.v2_config->organization;
  }
}

std::string InfluxDBV2Driver::url(
    std::string_view path,
    std::initializer_list<std::pair<std::string_view, std::string_view>> params) const {
  return api_url(base_url_, path, params);
}

// The starting point for every request built here, as it is what adds the Authorization header. No
// deadline is set; a caller that has one puts it on the returned request.
utils::HttpRequest InfluxDBV2Driver::request(std::string method, std::string url) const {
  utils::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("Authorization", token_authorization(token_));
  return r;
}

// Only transport failures throw here. A refusing status such as 404 is returned as a normal
// response, so each caller has to check it and word its own error.
utils::HttpResponse InfluxDBV2Driver::send(const utils::HttpRequest& request) const {
  try {
    return client_.send(request);
  } catch (const utils::HttpError& e) {
    fail_over_transport(e.what());
  }
}

const DriverCapabilities& InfluxDBV2Driver::capabilities() const {
  return v2_capabilities();
}

// SQL is refused before anything is sent. Flux fills columns and rows, while every other language
// is sent as InfluxQL and fills statements, so a caller has to look at the part that matches the
// language it asked for.
DriverQueryResult InfluxDBV2Driver::query(const DriverQuery& query) {
  // The statement text may carry a password, as in CREATE USER, so it is masked before it reaches
  // the log.
  QLOG_DEBUG("执行查询: {}", utils::mask_passwords(query.query));
  const auto start = Clock::now();
  if (query.language == QueryLanguage::SQL) {
    QLOG_WARN("InfluxDB 2.x 不支持 SQL 查询语言");
    fail("InfluxDB 2.x 不支持 SQL 查询语言");
  }
  const bool flux = query.language == QueryLanguage::Flux;

  utils::HttpRequest http;
  if (flux) {
    http = request("POST", url(route::kV2Query, {{"org", organization_}}));
    http.headers.emplace_back("Content-Type", "application/json");
    http.headers.emplace_back("Accept", "application/csv");
    // The datatype annotation types each column as the server declares it.
    json::Writer body;
    // Builds {"query": ..., "type": "flux", "dialect": {"annotations": ["datatype"]}}. The writer
    // takes care of quoting, so quotes and newlines in the program cannot break the JSON.
    body.begin_object();
    body.key("query");
    body.string(query.query);
    body.key("type");
    body.string("flux");
    body.key("dialect");
    body.begin_object();
    body.key("annotations");
    body.begin_array();
    body.string("datatype");
    body.end_array();
    body.end_object();
    body.end_object();
    http.body = std::move(body).str();
  } else {
    // InfluxQL travels in the address as q and db. A query without a database sends an empty db,
    // which suits statements that name none, such as SHOW DATABASES.
    http = request("GET",
                   url(route::kV1Query, {{"q", query.query}, {"db", query.database.value_or("")}}));
  }

  http.deadline = query.deadline;
  utils::HttpResponse response;
  // Calls the client directly instead of send(), so that the message can say it was the query that
  // failed; the transport error stays nested underneath.
  try {
    response = client_.send(http);
  } catch (const utils::HttpError& e) {
    fail_over_transport(fmt::format("查询请求失败: {}", e.what()));
  }
  if (!response.ok())
    fail(fmt::format("查询失败 ({}): {}", utils::http_status_text(response.status),
                     lossy_utf8(response.body)));

  DriverQueryResult result;
  if (flux) {
    FluxTable table = read_flux_csv(lossy_utf8(response.body));
    // A Flux program can fail after the server has already answered with a success status, and the
    // error then arrives as a table in the CSV. The status check above cannot catch that.
    if (table.error) fail(fmt::format("查询失败: {}", *table.error));
    result.columns = std::move(table.columns);
    result.rows = std::move(table.rows);
  } else {
    // The decoder throws two kinds of error: JsonError for text that is not JSON, and
    // DatabaseError for JSON of the wrong shape or a single statement that carries an error text.
    // Each gets its own prefix.
    try {
      result.statements = decode_v1_query_answer(response.body);
    } catch (const json::JsonError& e) {
      fail(fmt::format("解析响应失败: {}", e.what()));
    } catch (const models::DatabaseError& e) {
      fail(fmt::format("解析 InfluxQL 结果失败: {}", e.what()));
    }
  }
  // Flux rows lie flat in result.rows, but InfluxQL rows sit inside the series of each statement
  // and have to be summed: two series of 3 and 4 rows count as 7.
  result.row_count = flux ? result.rows.size() : models::count_series_rows(result.statements);
  result.execution_time = time::elapsed_ms(start);
  QLOG_INFO("查询执行完成，耗时: {}ms，返回 {} 行", *result.execution_time, result.row_count);
  return result;
}

DriverQueryResult InfluxDBV2Driver::flux(std::string program) {
  DriverQuery q;
  q.query = std::move(program);
  q.language = QueryLanguage::Flux;
  return query(q);
}

// The bucket is request.database, and the precision is fixed at ns, so timestamps in line_protocol
// must already be in nanoseconds; a value in seconds would be stored as a moment just after 1970.
void InfluxDBV2Driver::write(const std::string& line_protocol, const DriverWriteRequest& request) {
  QLOG_DEBUG("写入数据到 InfluxDB 2.x: {}", request.database);
  // this-> is required: the parameter named request hides the member function of the same name.
  utils::HttpRequest http = this->request(
      "POST", url(route::kV2Write,
                  {{"org", organization_}, {"bucket", request.database}, {"precision", "ns"}}));
  http.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  http.body = line_protocol;
  http.deadline = request.deadline;
  utils::HttpResponse response;
  try {
    response = client_.send(http);
  } catch (const utils::HttpError& e) {
    fail_over_transport(fmt::format("写入请求失败: {}", e.what()));
  }
  if (response.ok()) {
    QLOG_INFO("数据写入成功");
    return;
  }
  fail(fmt::format("写入失败 ({}): {}", utils::http_status_text(response.status),
                   lossy_utf8(response.body)));
}

DriverHealth InfluxDBV2Driver::health() {
  return check_influxdb_health(config_, capabilities());
}

// Success needs more than a good status: the body must be a JSON object with a buckets array. The
// returned latency in milliseconds covers the request and the parsing of its answer.
std::uint64_t InfluxDBV2Driver::test_connection() {
  const auto start = Clock::now();
  // A limit of 1 keeps the answer small, since only its shape matters and not which buckets it
  // holds.
  const utils::HttpResponse response =
      send(request("GET", url(route::kV2Buckets, {{"limit", "1"}})));
  if (!response.ok()) {
    const std::string body = lossy_utf8(response.body);
    if (response.status == 401 || response.status == 403) fail(std::string(kAuthFailed));
    fail(fmt::format("连接测试失败 ({}): {}", utils::http_status_text(response.status), body));
  }
  // Any web server answers a GET with 200; a 2.x server answers with the list.
  const std::string not_a_list =
      fmt::format("不是 InfluxDB 2.x 服务: {} 的应答 ({}) 不是存储桶列表", route::kV2Buckets,
                  utils::http_status_text(response.status));
  boost::json::value answer;
  // Parses directly instead of through parse_json_body(), so that a page of HTML is reported as
  // not being a 2.x server rather than as a JSON syntax error.
  try {
    answer = json::parse_value(response.body);
  } catch (const json::JsonError&) {
    fail(not_a_list);
  }
  const auto* top = answer.if_object();
  if (top == nullptr) fail(not_a_list);
  // An authorization error can also arrive in the body under a success status. It is tested before
  // the buckets array, which such an answer lacks, so the user is told about the token and not
  // about a wrong server.
  const auto* code = top->if_contains("code");
  if (code != nullptr && code->is_string() &&
      (code->get_string() == "unauthorized" || code->get_string() == "forbidden"))
    fail(std::string(kAuthFailed));
  const auto* buckets = top->if_contains("buckets");
  if (buckets == nullptr || !buckets->is_array()) fail(not_a_list);
  const std::uint64_t latency = time::elapsed_ms(start);
  QLOG_INFO("连接测试成功，延迟: {}ms", latency);
  return latency;
}

void InfluxDBV2Driver::close() {
  QLOG_INFO("InfluxDB 2.x 驱动已关闭");
}

std::vector<std::string> InfluxDBV2Driver::list_databases(std::optional<utils::Deadline> deadline) {
  QLOG_DEBUG("获取存储桶列表");
  // Fetches one page for read_all_pages(). The same deadline is put on each request, so it bounds
  // the whole listing and does not start afresh with every page.
  const auto get = [&](const std::string& url) {
    utils::HttpRequest http = request("GET", url);
    http.deadline = deadline;
    return send(http);
  };
  const PagedList list =
      read_all_pages(get, base_url_, route::kV2Buckets, {{"org", organization_}}, "buckets");
  if (list.outcome == PagedListOutcome::Refused)
    fail(fmt::format("获取存储桶列表失败: {}", utils::http_status_text(list.status)));
  if (list.outcome == PagedListOutcome::Unreadable) fail(list.problem);
  return names_of(list.items);
}

std::vector<std::string> InfluxDBV2Driver::list_measurements(const std::string& database) {
  QLOG_DEBUG("获取测量列表: {}", database);
  const DriverQueryResult result = flux(v2_measurements_program(database));
  return value_column_texts(result.columns, result.rows);
}

// Runs two Flux queries one after the other; if either throws, no partial schema is returned. The
// queries yield key names only, so field types are left as nullopt and tag value lists empty.
MeasurementSchema InfluxDBV2Driver::describe_measurement(const std::string& database,
                                                         const std::string& measurement) {
  QLOG_DEBUG("描述测量: {}.{}", database, measurement);
  MeasurementSchema schema;
  schema.name = measurement;
  const DriverQueryResult fields = flux(v2_field_keys_program(database, measurement));
  for (auto& name : value_column_texts(fields.columns, fields.rows))
    schema.fields.push_back({std::move(name), std::nullopt});
  const DriverQueryResult tags = flux(v2_tag_keys_program(database, measurement));
  for (auto& name : value_column_texts(tags.columns, tags.rows))
    schema.tags.push_back({std::move(name), {}});
  return schema;
}

// Looks up the ID behind the configured organization name, which create_database() needs because
// the request body there takes an orgID. A 404, an answer of another shape and a list without a
// match all end in the same "missing" error.
std::string InfluxDBV2Driver::organization_id() {
  QLOG_DEBUG("查询组织 ID: {}", organization_);
  const utils::HttpResponse response =
      send(request("GET", url(route::kV2Orgs, {{"org", organization_}})));
  const std::string missing = fmt::format("组织不存在: {}", organization_);
  if (response.status == 404) fail(missing);
  if (!response.ok())
    fail(fmt::format("获取组织 ID 失败 ({}): {}", utils::http_status_text(response.status),
                     lossy_utf8(response.body)));
  const boost::json::value answer = parse_json_body(response.body);
  const auto* top = answer.if_object();
  const auto* orgs = top ? top->if_contains("orgs") : nullptr;
  if (orgs != nullptr && orgs->is_array()) {
    // The name is compared again although the request already filters by it, so an ID is returned
    // only for an exact match. Elements that are not objects, or whose name or id is not a string,
    // are passed over.
    for (const auto& element : orgs->get_array()) {
      const auto* org = element.if_object();
      if (org == nullptr) continue;
      const auto* name = org->if_contains("name");
      const auto* id = org->if_contains("id");
      if (name != nullptr && name->is_string() && name->get_string() == organization_ &&
          id != nullptr && id->is_string())
        return std::string(id->get_string());
    }
  }
  fail(missing);
}

void InfluxDBV2Driver::create_database(const std::string& name) {
  QLOG_DEBUG("创建存储桶: {}", name);
  const std::string org_id = organization_id();
  utils::HttpRequest http = request("POST", url(route::kV2Buckets, {}));
  http.headers.emplace_back("Content-Type", "application/json");
  json::Writer body;
  body.begin_object();
  body.key("name");
  body.string(name);
  body.key("orgID");
  body.string(org_id);
  // An empty rule list means that data in the new bucket does not expire.
  body.key("retentionRules");
  body.begin_array();
  body.end_array();
  body.end_object();
  http.body = std::move(body).str();
  const utils::HttpResponse response = send(http);
  if (response.ok()) {
    QLOG_INFO("存储桶创建成功: {}", name);
    return;
  }
  fail(fmt::format("创建存储桶失败 ({}): {}", utils::http_status_text(response.status),
                   lossy_utf8(response.body)));
}

// Takes up to three steps: list the buckets to confirm the exact name exists, look up its ID by
// name, then delete by ID, because the delete route does not take a name.
void InfluxDBV2Driver::drop_database(const std::string& name) {
  QLOG_DEBUG("删除存储桶: {}", name);
  const std::vector<std::string> names = list_databases();
  if (std::find(names.begin(), names.end(), name) == names.end())
    fail(fmt::format("存储桶不存在: {}", name));

  const utils::HttpResponse lookup =
      send(request("GET", url(route::kV2Buckets, {{"org", organization_}, {"name", name}})));
  const boost::json::value answer = parse_json_body(lookup.body);
  std::string id;
  const auto* top = answer.if_object();
  const auto* buckets = top ? top->if_contains("buckets") : nullptr;
  // The array must be checked for emptiness before element 0 is read. Any answer of another shape
  // leaves id empty and is caught by the check below.
  if (buckets != nullptr && buckets->is_array() && !buckets->get_array().empty()) {
    const auto* first = buckets->get_array()[0].if_object();
    const auto* value = first ? first->if_contains("id") : nullptr;
    if (value != nullptr && value->is_string()) id = value->get_string();
  }
  // Must stop here: with an empty ID the DELETE would be sent to the bucket collection's own path
  // instead of to one bucket.
  if (id.empty()) fail("无法获取存储桶 ID");

  const utils::HttpResponse response = send(
      request("DELETE", url(std::string(route::kV2Buckets) + "/" + encode_query_value(id), {})));
  if (response.ok()) {
    QLOG_INFO("存储桶删除成功: {}", name);
    return;
  }
  fail(fmt::format("删除存储桶失败 ({}): {}", utils::http_status_text(response.status),
                   lossy_utf8(response.body)));
}

// Gives an empty list with a warning instead of throwing, so code that lists policies for any kind
// of server can carry on. Creating or dropping a policy throws, since nothing would have been
// changed.
std::vector<DriverRetentionPolicy> InfluxDBV2Driver::list_retention_policies(const std::string&) {
  QLOG_WARN("{}", kNoRetentionPolicies);
  return {};
}

void InfluxDBV2Driver::create_retention_policy(const std::string&, const RetentionPolicySpec&) {
  fail(std::string(kNoRetentionPolicies));
}

void InfluxDBV2Driver::drop_retention_policy(const std::string&, const std::string&) {
  fail(std::string(kNoRetentionPolicies));
}

}  // namespace quorvanta::database::influxdb
