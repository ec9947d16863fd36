/*
 * Speaks to InfluxDB 2.x and 3.x over plain HTTP: runs Flux queries and line-protocol writes,
 * finds out which generation answers, and lists databases, organisations, buckets and schema keys.
 * A statement is classified first, then posted to the write route or to the Flux route, whose CSV
 * answer becomes a QueryResult. Requests come from one builder and go out through clients created
 * per call, using the stored configuration and the base URL derived from it. Failed statements and
 * listings end in InfluxDB2xError, whereas the schema lookups turn a failed request into an empty
 * result. The 3.x connection test tries authenticated probes before open ones and reaches its
 * verdict from the findings both leave in a shared V3ProbeSeen.
 */
#include "database/influxdb/plain/v2_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/flux.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/csv.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kClient);

namespace quorvanta::database {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using influxdb::lossy_utf8;
using utils::http_status_text;

constexpr auto kDefaultLimit = 60s;
// Shared by the 3.x database list and the connection test, so a refused token reads the same
// wherever it is noticed.
constexpr std::string_view kAuthFailed = "认证失败: API Token 无效或没有权限";

// Being noreturn, it lets callers test a pointer or optional, call this, and dereference on the
// next line without an else branch.
[[noreturn]] void fail(std::string message) {
  throw InfluxDB2xError(std::move(message));
}

// Writes a flat object whose values are all strings, in the order given. The members are views, so
// the strings behind them must live until the call returns; temporaries in the argument list do.
std::string json_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  return std::move(w).str();
}

// Without an authorization the header is left out entirely rather than sent empty, which is what
// the open 3.x probes rely on. Without a limit the request carries no timeout of its own, and the
// limit given to the HTTP client is the one that remains.
utils::HttpRequest make_request(std::string method, std::string url,
                                std::optional<std::string> authorization,
                                std::optional<std::chrono::milliseconds> limit) {
  utils::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (authorization) r.headers.emplace_back("Authorization", std::move(*authorization));
  r.timeout = limit;
  return r;
}

// Makes a body that is not JSON an ordinary outcome, since a server may answer /health with a bare
// "OK". Exceptions other than JsonError still pass through.
std::optional<boost::json::value> try_parse(std::string_view body) {
  try {
    return json::parse_value(body);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

// A missing key, a null and a value of another type all come back as "", so a caller cannot tell
// them apart. bucket_info_from_list uses it for ids and names, where empty stands for not given.
std::string text_or_empty(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Unlike text_or_empty, this keeps absence apart from emptiness: a member holding "" yields an
// engaged optional, a missing or non-string one yields nullopt.
std::optional<std::string> text_if_present(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v != nullptr && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

V2StatementKind classify_v2_statement(std::string_view statement) {
  // The order of tests matters. Flux and the SQL-like words are recognised first because such
  // texts often hold '=' or ',' as well: "SELECT a, b FROM t" is Flux by its prefix, although it
  // has a comma. The prefixes end in a space, so a measurement such as "selection,host=a v=1" does
  // not match "select " and goes on to the next test.
  const std::string_view t = text::trim_unicode(statement);
  if (t.starts_with("from(") || t.starts_with("import ")) return V2StatementKind::Flux;
  const std::string lower = text::to_lower(t);
  for (const std::string_view prefix : {"select ", "show ", "create ", "drop "})
    if (std::string_view(lower).starts_with(prefix)) return V2StatementKind::Flux;
  // Line protocol needs at least one field assignment, so "cpu,host=a usage=1" is caught here. A
  // text with neither sign falls through to Flux.
  if (t.find_first_of("=,") != std::string_view::npos) return V2StatementKind::LineProtocol;
  return V2StatementKind::Flux;
}

// The template has no quotes around the placeholder because flux_string_literal supplies the
// complete literal. A bucket name must not be pasted in directly, or a quote inside it would end
// the string early.
std::string schema_measurements_flux(std::string_view bucket) {
  return fmt::format(
      "\n            import \"influxdata/influxdb/schema\"\n\n"
      "            schema.measurements(bucket: {})\n            ",
      influxdb::flux_string_literal(bucket));
}

namespace {
// The function name goes into the text as it stands, unlike bucket and measurement, which become
// string literals. Pass fixed names of the schema package here, never user input.
std::string schema_keys_flux(std::string_view function, std::string_view bucket,
                             std::string_view measurement) {
  return fmt::format(
      "\n            import \"influxdata/influxdb/schema\"\n\n"
      "            schema.{}(\n"
      "                bucket: {},\n"
      "                predicate: (r) => r._measurement == {}\n"
      "            )\n            ",
      function, influxdb::flux_string_literal(bucket), influxdb::flux_string_literal(measurement));
}
}  // namespace

std::string schema_tag_keys_flux(std::string_view bucket, std::string_view measurement) {
  return schema_keys_flux("tagKeys", bucket, measurement);
}

std::string schema_field_keys_flux(std::string_view bucket, std::string_view measurement) {
  return schema_keys_flux("fieldKeys", bucket, measurement);
}

// Keeps rows as wide as the header and drops the others, leaving a note with the row's position
// counted from 1. With 3 columns and rows of 3, 2 and 3 fields, two rows remain and skipped names
// row 2. An error found in the text is handed back beside the rows read, so the caller has to
// check it before using them.
CsvTable read_flux_query_csv(std::string_view text) {
  influxdb::FluxTable flux = influxdb::read_flux_csv(text, influxdb::FluxCells::Plain);
  CsvTable table;
  table.columns = std::move(flux.columns);
  table.error = std::move(flux.error);
  // Taken from table.columns, since flux.columns has already been moved from.
  const std::size_t width = table.columns.size();
  for (std::size_t i = 0; i < flux.rows.size(); ++i) {
    if (flux.rows[i].size() != width) {
      table.skipped.push_back(fmt::format("CSV 第 {} 条数据有 {} 个字段，表头有 {} 个字段", i + 1,
                                          flux.rows[i].size(), width));
      continue;
    }
    table.rows.push_back(std::move(flux.rows[i]));
  }
  return table;
}

// Overwrites both output vectors and returns the error found in the text, if there is one. The
// rows are not compared with the header's width, and after an error the vectors may still hold
// rows, so the caller decides whether to keep them.
std::optional<std::string> read_flux_lines(std::string_view text, std::vector<std::string>& columns,
                                           std::vector<models::Row>& rows) {
  influxdb::FluxTable flux = influxdb::read_flux_csv(text, influxdb::FluxCells::Text);
  columns = std::move(flux.columns);
  rows = std::move(flux.rows);
  // A member of a local object is not moved implicitly on return, so without std::move the error
  // text would be copied.
  return std::move(flux.error);
}

// Reads the first entry of "buckets" and ignores the rest. The result is nullopt when the answer
// is no object, has no such array, has an empty one, or starts it with something other than an
// object. Missing text members do not fail the reading; they end up empty or absent.
std::optional<models::BucketInfo> bucket_info_from_list(const boost::json::value& answer) {
  const auto* top = answer.if_object();
  const auto* buckets = top ? top->if_contains("buckets") : nullptr;
  if (buckets == nullptr || !buckets->is_array() || buckets->get_array().empty())
    return std::nullopt;
  const auto* first = buckets->get_array()[0].if_object();
  if (first == nullptr) return std::nullopt;

  models::BucketInfo info;
  info.id = text_or_empty(*first, "id");
  info.name = text_or_empty(*first, "name");
  info.org_id = text_or_empty(*first, "orgID");
  info.org_name = text_or_empty(*first, "org");
  // Just the first retention rule is read. An empty list, a rule that is no object or a
  // non-integer everySeconds leaves retention_period as the model initialises it.
  if (const auto* rules = first->if_contains("retentionRules"); rules && rules->is_array()) {
    const auto& list = rules->get_array();
    const auto* rule = list.empty() ? nullptr : list[0].if_object();
    const auto* every = rule ? rule->if_contains("everySeconds") : nullptr;
    // boost::json can hold an integer as int64 or as uint64, so both kinds are accepted. The
    // unsigned one is converted only if it fits: 2592000 is stored, while a value above
    // 9223372036854775807 is passed over instead of wrapping to a negative period.
    if (every != nullptr && every->is_int64()) {
      info.retention_period = every->get_int64();
    } else if (every != nullptr && every->is_uint64() &&
               every->get_uint64() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      info.retention_period = static_cast<std::int64_t>(every->get_uint64());
    }
  }
  info.description = text_if_present(*first, "description");
  info.created_at = text_if_present(*first, "createdAt");
  info.updated_at = text_if_present(*first, "updatedAt");
  return info;
}

// ---------------------------------------------------------------------------------------------
// The client

InfluxDB2xClient create_influxdb2x_client(models::ConnectionConfig config) {
  // Checked before anything is built, because v2_config is dereferenced on the next line.
  if (!config.v2_config) fail("缺少 InfluxDB 2.x/3.x 配置 (v2_config)");
  std::string organization = config.v2_config->organization;
  if (organization.empty() && (!config.version || config.version->find("3.") != std::string::npos))
    organization = "default";

  const std::string base = influxdb::influx_base_url(config);
  const auto parsed = boost::urls::parse_uri(base);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() ||
      parsed->encoded_host().empty() || !parsed->encoded_path().empty() || parsed->has_query() ||
      parsed->has_fragment())
    fail("无法创建 InfluxDB 2.x/3.x 客户端：服务器地址无效，请检查主机名和端口");

  QLOG_INFO("创建 InfluxDB 2.x/3.x 客户端: {}:{}, 组织: {}", config.host, config.port,
            organization);
  return InfluxDB2xClient(std::move(config));
}

// base_url_ is computed from config_, not from the parameter, which has been moved from by then.
// This needs config_ to be declared before base_url_ in the class, as members are initialised in
// declaration order.
InfluxDB2xClient::InfluxDB2xClient(models::ConnectionConfig config)
    : config_(std::move(config)), base_url_(influxdb::influx_base_url(config_)) {}

// The time limit for a whole request. A configured timeout of 0 means not set and gives 60 s;
// other values are taken as seconds.
std::chrono::milliseconds InfluxDB2xClient::default_limit() const {
  if (config_.timeout == 0) return kDefaultLimit;
  // Clamping to one day happens before the conversion, so a huge unsigned setting cannot overflow
  // the signed count of the duration: 90000 becomes 86400 s, that is 86400000 ms.
  constexpr std::uint64_t max_seconds = 24 * 3600;
  return std::chrono::seconds(std::min(config_.timeout, max_seconds));
}

// Treats the fixed limit as an upper bound that the user's timeout may shorten but not extend.
// With a timeout of 5, capped(10s) is 5 s; with 30, or with 0 and its default of 60 s, it stays 10
// s.
std::chrono::milliseconds InfluxDB2xClient::capped(std::chrono::milliseconds fixed) const {
  return std::min(fixed, default_limit());
}

// The organisation travels in the URL as well as in the JSON body that the query methods build.
// Without v2_config it is empty here; the callers deal with a missing configuration themselves.
std::string InfluxDB2xClient::flux_query_url() const {
  const std::string org = config_.v2_config ? config_.v2_config->organization : std::string();
  return influxdb::api_url(base_url_, influxdb::route::kV2Query, {{"org", org}});
}

namespace {

// Yields an empty token when v2_config is missing, so that callers need no check of their own
// before reading it.
std::string token_of(const models::ConnectionConfig& config) {
  return config.v2_config ? config.v2_config->api_token : std::string();
}

// A client with the connection's connecting limit and the given limit for the whole request.
utils::HttpClient plain_client(const models::ConnectionConfig& config,
                               std::chrono::milliseconds limit) {
  return utils::build_plain_http_client(limit, database::connect_timeout_of(config));
}

// A fresh client per request, as the plain client's requests are independent.
utils::HttpResponse send_alone(const models::ConnectionConfig& config,
                               const utils::HttpRequest& request, std::chrono::milliseconds limit) {
  return plain_client(config, limit).send(request);
}

// Inside the handler of a transport failure: the failure stays reachable under the error.
[[noreturn]] void fail_over_transport(std::string message) {
  std::throw_with_nested(InfluxDB2xError(std::move(message)));
}

}  // namespace

models::QueryResult InfluxDB2xClient::execute_query_v2(
    const std::string& statement, std::optional<utils::Deadline> deadline) const {
  // The write path receives this start time, while run_flux_query takes its own.
  const auto start = Clock::now();
  QLOG_DEBUG("执行查询/写入: {}", statement);
  if (classify_v2_statement(statement) == V2StatementKind::LineProtocol)
    return write_line_protocol(statement, start, deadline);
  return run_flux_query(statement, deadline);
}

// Posts the statement unchanged as the body and gives back a result without data, carrying an info
// message instead. A missing configuration, a transport failure and a non-success status each
// throw; the transport error stays nested inside.
models::QueryResult InfluxDB2xClient::write_line_protocol(
    const std::string& statement, Clock::time_point start,
    std::optional<utils::Deadline> deadline) const {
  QLOG_DEBUG("写入 Line Protocol 数据");
  if (!config_.v2_config) fail("缺少 InfluxDB 2.x 配置");
  const models::InfluxDBV2Config& v2 = *config_.v2_config;
  // A connection without a bucket writes to one named "default"; the server decides whether it
  // exists.
  const std::string bucket = v2.bucket.value_or("default");
  const std::string& org = v2.organization;
  // precision=ns tells the server to read the timestamps in the lines as nanoseconds. Lines
  // stamped in seconds or milliseconds would land at the wrong time.
  const std::string url =
      influxdb::api_url(base_url_, influxdb::route::kV2Write,
                        {{"org", org}, {"bucket", bucket}, {"precision", "ns"}});
  QLOG_DEBUG("发送写入请求到: {}, org: {}, bucket: {}", url, org, bucket);

  utils::HttpRequest request =
      make_request("POST", url, influxdb::token_authorization(v2.api_token), std::nullopt);
  request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  request.body = statement;
  // The deadline is a point in time set by the caller and comes on top of the duration limit
  // passed to send_alone. An empty one leaves the duration limit alone in force.
  request.deadline = deadline;
  utils::HttpResponse response;
  try {
    response = send_alone(config_, request, default_limit());
  } catch (const utils::HttpError& e) {
    fail_over_transport(fmt::format("写入请求失败: {}", e.what()));
  }
  if (!response.ok()) {
    // The body may hold bytes that are not valid UTF-8, so it is converted before it enters the
    // log and the exception text.
    const std::string body = lossy_utf8(response.body);
    const std::string status = utils::http_status_text(response.status);
    QLOG_ERROR("Line Protocol 写入失败，状态码: {}, 错误: {}", status, body);
    fail(fmt::format("Line Protocol 写入失败 ({}): {}", status, body));
  }
  QLOG_INFO("Line Protocol 写入成功");
  models::QueryResult result;
  result.execution_time = time::elapsed_ms(start);
  // One write counts as one row; the lines inside the statement are not counted.
  result.row_count = 1;
  models::ExecutionMessage message;
  message.message_type = models::ExecutionMessageType::Info;
  message.timestamp = time::now();
  message.message = "数据写入成功";
  result.messages = std::vector<models::ExecutionMessage>{std::move(message)};
  result.sql_type = "INSERT";
  QLOG_INFO("Line Protocol 写入成功，延迟: {}ms", *result.execution_time);
  return result;
}

// Posts the statement as JSON, asks for CSV and turns the answer into columns and rows. Failures
// throw here, in contrast to post_flux_query, because the user ran this statement and has to see
// why it gave nothing.
models::QueryResult InfluxDB2xClient::run_flux_query(
    const std::string& statement, std::optional<utils::Deadline> deadline) const {
  QLOG_DEBUG("执行 Flux 查询: {}", statement);
  const auto start = Clock::now();
  if (!config_.v2_config) fail("缺少 InfluxDB 2.x 配置");
  const models::InfluxDBV2Config& v2 = *config_.v2_config;

  const std::string url = flux_query_url();
  utils::HttpRequest request =
      make_request("POST", url, influxdb::token_authorization(v2.api_token), std::nullopt);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/csv");
  request.body = json_object({{"query", statement}, {"type", "flux"}, {"org", v2.organization}});
  request.deadline = deadline;
  QLOG_DEBUG("发送 Flux 查询请求到: {}", url);
  utils::HttpResponse response;
  try {
    response = send_alone(config_, request, default_limit());
  } catch (const utils::HttpError& e) {
    fail_over_transport(fmt::format("Flux 查询请求失败: {}", e.what()));
  }
  if (!response.ok()) {
    const std::string body = lossy_utf8(response.body);
    const std::string status = utils::http_status_text(response.status);
    QLOG_ERROR("Flux 查询失败，状态码: {}, 错误: {}", status, body);
    fail(fmt::format("Flux 查询失败 ({}): {}", status, body));
  }

  const std::string text = lossy_utf8(response.body);
  // Swapping with a temporary releases the buffer at once, whereas clear() may keep the capacity.
  // Thus the raw body and its converted copy are not both held while the table is built, which
  // counts for large results.
  std::string().swap(response.body);
  QLOG_DEBUG("收到 CSV 响应，长度: {} 字节", text.size());
  QLOG_DEBUG("解析 Flux CSV 结果");
  CsvTable table = read_flux_query_csv(text);
  // A success status does not prove the query succeeded: the server can send its status and some
  // rows first and report an error later inside the CSV. The partial rows are then given up in
  // favour of the error.
  if (table.error) {
    QLOG_ERROR("Flux 查询在返回数据后出错: {}", *table.error);
    fail(fmt::format("Flux 查询失败: {}", *table.error));
  }
  QLOG_DEBUG("CSV 列: {}", text::debug_list(table.columns));
  // Rows of the wrong width cost a warning each, not the whole result.
  for (const auto& reason : table.skipped) QLOG_WARN("解析 CSV 行失败: {}", reason);
  QLOG_DEBUG("解析完成，共 {} 行", table.rows.size());

  models::QueryResult result;
  result.execution_time = time::elapsed_ms(start);
  // Must be read before table.rows is moved into the result below. Skipped rows are not part of
  // the count.
  result.row_count = table.rows.size();
  QLOG_INFO("Flux 查询执行成功，延迟: {}ms，返回 {} 行", *result.execution_time, *result.row_count);
  result.sql_type = "SELECT";
  result.data = std::move(table.rows);
  result.columns = std::move(table.columns);
  return result;
}

// The lenient counterpart of run_flux_query, used for the schema lists. A missing configuration, a
// transport failure, a bad status and an error inside the CSV are not thrown but give a result
// with no rows; the last three are logged as warnings.
models::QueryResult InfluxDB2xClient::post_flux_query(const std::string& flux) const {
  QLOG_DEBUG("执行 Flux 查询: {}", flux);
  models::QueryResult empty;
  empty.execution_time = 0;
  empty.row_count = 0;
  // Both optionals are engaged even in the empty result, because the list methods dereference
  // columns and data without a check. Keep this on any new return path.
  empty.data.emplace();
  empty.columns.emplace();
  if (!config_.v2_config) return empty;
  const models::InfluxDBV2Config& v2 = *config_.v2_config;

  utils::HttpRequest request = make_request(
      "POST", flux_query_url(), influxdb::token_authorization(v2.api_token), capped(30s));
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/csv");
  request.body = json_object({{"query", flux}, {"type", "flux"}, {"org", v2.organization}});
  QLOG_DEBUG("发送 Flux 查询请求，org: {}", v2.organization);
  utils::HttpResponse response;
  try {
    // The same limit is set on the request and on its client: 30 s, or less if the configured
    // timeout is shorter.
    response = send_alone(config_, request, capped(30s));
  } catch (const utils::HttpError& e) {
    QLOG_WARN("Flux 查询请求失败: {}", e.what());
    return empty;
  }
  if (!response.ok()) {
    QLOG_WARN("Flux 查询失败，状态码: {}, 错误: {}", utils::http_status_text(response.status),
              lossy_utf8(response.body));
    return empty;
  }
  const std::string text = lossy_utf8(response.body);
  QLOG_DEBUG("Flux 查询响应长度: {} 字节", text.size());
  QLOG_DEBUG("解析 Flux 响应: {}", text);

  // Reuses the prepared result, whose engaged vectors read_flux_lines then fills. The execution
  // time stays 0, since this path does not measure it.
  models::QueryResult result = std::move(empty);
  if (const auto error = read_flux_lines(text, *result.columns, *result.data)) {
    QLOG_WARN("Flux 查询在返回数据后出错: {}", *error);
    // Rows that came before the error are dropped, so a list that was cut off is not passed on as
    // the full one.
    result.columns->clear();
    result.data->clear();
  }
  result.row_count = result.data->size();
  return result;
}

// Runs the schema query and takes the texts of its value column. An empty list can mean a bucket
// without measurements or a request that failed; the difference shows in the log alone. The tag
// and field lists below behave the same way.
std::vector<std::string> InfluxDB2xClient::list_measurements_flux(const std::string& bucket) const {
  QLOG_DEBUG("通过 Flux 查询获取测量值列表: {}", bucket);
  const models::QueryResult r = post_flux_query(schema_measurements_flux(bucket));
  std::vector<std::string> names = influxdb::value_column_texts(*r.columns, *r.data);
  QLOG_DEBUG("获取到 {} 个测量值", names.size());
  return names;
}

std::vector<std::string> InfluxDB2xClient::list_tag_keys_flux(
    const std::string& bucket, const std::string& measurement) const {
  QLOG_DEBUG("通过 Flux 查询获取标签列表: bucket={}, measurement={}", bucket, measurement);
  // The dereferences that follow depend on post_flux_query returning engaged columns and data on
  // failure as well.
  const models::QueryResult r = post_flux_query(schema_tag_keys_flux(bucket, measurement));
  std::vector<std::string> names = influxdb::value_column_texts(*r.columns, *r.data);
  QLOG_DEBUG("获取到 {} 个标签", names.size());
  return names;
}

std::vector<std::string> InfluxDB2xClient::list_field_keys_flux(
    const std::string& bucket, const std::string& measurement) const {
  QLOG_DEBUG("通过 Flux 查询获取字段列表: bucket={}, measurement={}", bucket, measurement);
  // Differs from the tag list just in the schema function used; the answer has the same shape and
  // is read by the same helper.
  const models::QueryResult r = post_flux_query(schema_field_keys_flux(bucket, measurement));
  std::vector<std::string> names = influxdb::value_column_texts(*r.columns, *r.data);
  QLOG_DEBUG("获取到 {} 个字段", names.size());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Version and 3.x probes

std::string InfluxDB2xClient::detect_version_v2(std::optional<utils::Deadline> deadline) const {
  // A configured version that is recognised settles the matter without a request. One that is not
  // recognised falls through to the probes.
  if (config_.version) {
    const std::string& v = *config_.version;
    if (v.find("3.x") != std::string::npos || v.find("3.") != std::string::npos) {
      QLOG_INFO("从配置中检测到 InfluxDB 3.x 版本: {}", v);
      return "InfluxDB-3.x";
    }
    if (v.find("2.x") != std::string::npos || v.find("2.") != std::string::npos) {
      QLOG_INFO("从配置中检测到 InfluxDB 2.x 版本: {}", v);
      return "InfluxDB-2.x";
    }
  }
  // The last resort when neither the configuration nor a probe gives an answer: 2.x is assumed, so
  // the method returns a generation even with the server down.
  const auto fallback = [] {
    QLOG_WARN("无法通过 /health 端点检测版本，使用默认判断逻辑");
    return std::string("InfluxDB-2.x");
  };
  if (!config_.v2_config) return fallback();
  // Maps a version to one of the two generations handled here. Another major, as in "1.8.10",
  // gives nullopt, and detection then goes on to the next source instead of stopping.
  const auto generation = [](std::string_view version) -> std::optional<std::string> {
    const auto major = influxdb::version_major(version);
    if (major == 3u) return "InfluxDB-3.x";
    if (major == 2u) return "InfluxDB-2.x";
    return std::nullopt;
  };
  // A transport failure is logged and becomes nullopt, so a failing /health does not prevent the
  // try at /ping. Both requests share the caller's deadline.
  const auto get = [&](std::string_view path) -> std::optional<utils::HttpResponse> {
    utils::HttpRequest r =
        make_request("GET", base_url_ + std::string(path),
                     influxdb::token_authorization(token_of(config_)), std::nullopt);
    r.deadline = deadline;
    try {
      return send_alone(config_, r, default_limit());
    } catch (const utils::HttpError& e) {
      QLOG_WARN("{} 端点请求失败: {}", path, e.what());
      return std::nullopt;
    }
  };

  // 2.x answers /health with its version; 3.x with a plain "OK", so /ping tells it apart.
  if (const auto response = get(influxdb::route::kHealth)) {
    if (!response->ok()) {
      QLOG_WARN("Health 端点返回状态: {}", utils::http_status_text(response->status));
    } else if (const auto answer = try_parse(response->body)) {
      QLOG_DEBUG("Health 端点响应: {}", lossy_utf8(response->body));
      const auto* object = answer->if_object();
      // Being JSON is not enough: the object must have "name" or "message" to pass as a health
      // answer. If it has no textual "version", the preset "2.x.x" is what gets classified.
      if (object != nullptr && (object->contains("name") || object->contains("message"))) {
        std::string version = "2.x.x";
        if (const auto* v = object->if_contains("version"); v != nullptr && v->is_string())
          version = v->get_string();
        QLOG_INFO("从 /health 端点检测到版本: {}", version);
        if (auto g = generation(version)) return *g;
      }
    }
  }
  // Also reached when /health gave an error status, a body that is not JSON or a version of
  // neither generation.
  if (const auto response = get(influxdb::route::kPing); response && response->ok()) {
    if (const auto version = influxdb::answered_version(*response)) {
      QLOG_INFO("从 /ping 端点检测到版本: {}", *version);
      if (auto g = generation(*version)) return *g;
    }
  }
  return fallback();
}

// Makes a single request and accepts nothing but a proper list; the other outcomes throw with a
// reason, so an empty list is never used to cover up a failure.
std::vector<std::string> InfluxDB2xClient::list_databases_v3(
    std::optional<utils::Deadline> deadline) const {
  const utils::HttpClient http = plain_client(config_, default_limit());
  // Stamps the caller's deadline on the request, which make_request itself does not take.
  const auto send = [&](utils::HttpRequest r) {
    r.deadline = deadline;
    return http.send(r);
  };
  const std::optional<std::string> authorization = influxdb::v3_authorization(config_);
  const std::string list_url =
      influxdb::api_url(base_url_, influxdb::route::kV3Databases, {{"format", "json"}});

  QLOG_INFO("尝试 InfluxDB 3.x 数据库列表: {}", list_url);
  // The list is the server's or none: a failure says why the server gave none.
  const auto failed = [&](std::string why) {
    std::string message = fmt::format("无法获取 InfluxDB 3.x 数据库列表：{}", why);
    QLOG_WARN("{}", message);
    return InfluxDB2xError(std::move(message));
  };
  utils::HttpResponse r;
  try {
    // The list gets at most 10 s even if the connection allows longer, as the request carries its
    // own limit below that of the client.
    r = send(make_request("GET", list_url, authorization, capped(10s)));
  } catch (const utils::HttpError& e) {
    QLOG_WARN("InfluxDB 3.x 数据库列表请求失败: {}", e.what());
    throw InfluxDB2xError(
        fmt::format("无法获取 InfluxDB 3.x 数据库列表：所有 API 端点都无法访问。请检查：\n"
                    "1. 服务器地址和端口是否正确 (当前: {})\n2. InfluxDB 3.x 服务是否正在运行\n"
                    "3. API Token 是否有效\n4. 网络连接是否正常",
                    base_url_));
  }
  if (r.status == 401 || r.status == 403)
    throw failed(fmt::format("{} ({})", kAuthFailed, utils::http_status_text(r.status)));
  if (!r.ok()) {
    QLOG_DEBUG("错误响应内容: {}", lossy_utf8(r.body));
    throw failed(fmt::format("{} 应答 {}", influxdb::route::kV3Databases,
                             utils::http_status_text(r.status)));
  }
  const std::string body = lossy_utf8(r.body);
  QLOG_INFO("InfluxDB 3.x 数据库列表查询成功，响应: {}", body);
  const auto answer = try_parse(body);
  // A success status alone could come from any web server, so the body must parse and also have
  // the shape of a database list.
  if (!answer || !influxdb::is_v3_database_list(*answer))
    throw failed(fmt::format("{} 的应答不是数据库列表", influxdb::route::kV3Databases));
  auto names = influxdb::v3_database_names(*answer);
  QLOG_INFO("成功解析到 {} 个数据库: {}", names.size(), text::debug_list(names));
  return names;
}

namespace {

// A success whose body is a JSON array: the database list and the rows of SQL as 3.x answers.
bool answers_json_array(const utils::HttpResponse& r) {
  if (!r.ok()) return false;
  const auto answer = try_parse(r.body);
  return answer && answer->is_array();
}

// Used with a token in the authenticated probes and without one in check_open_database_list_v3, so
// both accept the same answers as a list.
bool answers_database_list(const utils::HttpResponse& r) {
  if (!r.ok()) return false;
  const auto answer = try_parse(r.body);
  return answer && influxdb::is_v3_database_list(*answer);
}

// An empty status means that the endpoint gave no answer at all, which the message tells apart
// from an answer with an error status.
std::string status_or_silence(const std::optional<long>& status) {
  return status ? utils::http_status_text(*status) : std::string("无应答");
}

}  // namespace

// Tries the database list, then "SELECT 1", then the ping, and returns true at the first answer
// that proves the token. The caller must make sure v2_config is set, since it is dereferenced
// unchecked. On false, what was learned about the server remains in seen; a refusal in InfluxDB's
// own words throws and ends the probing.
bool InfluxDB2xClient::v3_authenticated_probes(const utils::HttpClient& http,
                                               V3ProbeSeen& seen) const {
  const std::string authorization = influxdb::bearer_authorization(config_.v2_config->api_token);

  QLOG_INFO("尝试 InfluxDB 3.x Core 带认证端点");
  // answered: whether the success is one an InfluxDB server gives.
  const auto accepted = [&](utils::HttpRequest request, std::string_view what,
                            bool (*answered)(const utils::HttpResponse&)) {
    try {
      const utils::HttpResponse response = http.send(request);
      if (answered(response)) {
        QLOG_INFO("InfluxDB 3.x Core 带认证{}测试成功", what);
        return true;
      }
      // Noted even though the probe itself was not accepted. test_connection_v3 uses it to tell a
      // token problem from a server that is no InfluxDB.
      if (influxdb::is_influxdb_ping(response)) seen.influxdb = true;
      if (response.status == 401 || response.status == 403) {
        QLOG_WARN("InfluxDB 3.x 拒绝了 API Token ({})", utils::http_status_text(response.status));
        // The flag alone does not fail the test. It changes the message later, and only if some
        // answer shows that the server is InfluxDB.
        seen.refused = true;
        // A web server may refuse anything; InfluxDB says why in its own words.
        if (influxdb::is_influxdb_refusal(response)) fail(std::string(kAuthFailed));
      }
      QLOG_DEBUG("InfluxDB 3.x Core 带认证{}返回: {}", what,
                 utils::http_status_text(response.status));
      QLOG_DEBUG("响应内容: {}", lossy_utf8(response.body));
    } catch (const utils::HttpError& e) {
      QLOG_DEBUG("InfluxDB 3.x Core 带认证{}请求失败: {}", what, e.what());
    }
    return false;
  };
  if (accepted(make_request("GET",
                            influxdb::api_url(base_url_, influxdb::route::kV3Databases,
                                              {{"format", "json"}}),
                            authorization, capped(10s)),
               "数据库列表", answers_database_list))
    return true;
  // SQL on the connection's database ("default" without one).
  utils::HttpRequest sql = make_request(
      "POST", base_url_ + std::string(influxdb::route::kV3QuerySql), authorization, capped(10s));
  // Covers tokens that may query but not list databases. The success must be a JSON array, the
  // form in which rows come back.
  sql.headers.emplace_back("Content-Type", "application/json");
  sql.body = influxdb::v3_sql_body(config_.v2_config->bucket.value_or("default"), "SELECT 1");
  if (accepted(std::move(sql), " SQL 查询", answers_json_array)) return true;
  // Only a 3.x ping names a 3.x version; the ping of 2.x is open and proves no token.
  const auto v3_ping = [](const utils::HttpResponse& r) {
    const auto version =
        influxdb::is_influxdb_ping(r) ? influxdb::answered_version(r) : std::nullopt;
    return version && influxdb::version_major(*version) == 3u;
  };
  if (accepted(make_request("GET", base_url_ + std::string(influxdb::route::kPing), authorization,
                            capped(10s)),
               " /ping ", v3_ping))
    return true;
  QLOG_WARN("InfluxDB 3.x Core 所有认证方式都失败");
  return false;
}

// Sends the requests without an Authorization header and reports through seen instead of a return
// value. /health comes first, then /ping, and the ping under the API prefix follows only when
// /ping gave 404. It stops as soon as one answer proves to be InfluxDB.
void InfluxDB2xClient::v3_unauthenticated_probes(const utils::HttpClient& http,
                                                 V3ProbeSeen& seen) const {
  const auto get = [&](std::string_view path) -> std::optional<utils::HttpResponse> {
    const std::string url = base_url_ + std::string(path);
    try {
      utils::HttpResponse r = http.send(make_request("GET", url, std::nullopt, capped(5s)));
      QLOG_INFO("InfluxDB 3.x 端点 {} 响应: {}", url, utils::http_status_text(r.status));
      return r;
    } catch (const utils::HttpError& e) {
      QLOG_WARN("InfluxDB 3.x 端点 {} 请求失败: {}", url, e.what());
      // Keeps the first failure, so that a later one does not replace it. The exception_ptr holds
      // the exception alive beyond this handler, for test_connection_v3 to nest it in its final
      // error.
      if (!seen.transport_failure) seen.transport_failure = std::current_exception();
      return std::nullopt;
    }
  };
  // A refusal for want of a token is an answer of the server too.
  const auto proves = [&](const utils::HttpResponse& r,
                          bool (*answered)(const utils::HttpResponse&)) {
    if (!answered(r) && !influxdb::is_influxdb_refusal(r)) return false;
    seen.influxdb = true;
    return true;
  };

  QLOG_INFO("尝试 InfluxDB 3.x /health 端点: {}",
            base_url_ + std::string(influxdb::route::kHealth));
  if (const auto r = get(influxdb::route::kHealth)) {
    // Stored before the proof is tried: an answer that is not InfluxDB's still shows that
    // something listens there, which leads to a different error than silence.
    seen.health = r->status;
    if (proves(*r, influxdb::is_influxdb_health)) {
      QLOG_INFO("InfluxDB 3.x /health 端点测试成功");
      return;
    }
  }
  // The /health of 3.x answers a bare "OK", as many servers do: its ping tells.
  QLOG_INFO("尝试 InfluxDB 3.x 基本连通性测试");
  if (const auto r = get(influxdb::route::kPing)) {
    seen.ping = r->status;
    if (proves(*r, influxdb::is_influxdb_ping)) {
      QLOG_INFO("InfluxDB 3.x 连通性测试成功 (端点: {})", influxdb::route::kPing);
      return;
    }
    // Servers that route the 3.x ping under the API prefix only.
    if (r->status != 404) return;
    // No status is recorded for this request. If it proves nothing, the error message shows the
    // 404 of the first ping.
    if (const auto v3 = get(influxdb::route::kV3Ping);
        v3 && proves(*v3, influxdb::is_influxdb_ping))
      QLOG_INFO("InfluxDB 3.x 连通性测试成功 (端点: {})", influxdb::route::kV3Ping);
  }
}

// Checks that the database list can be read without a token. Returning normally means yes; a
// refusal, a body of another shape and a transport failure all throw. The status in the message
// can therefore be 200, when the body was no list.
void InfluxDB2xClient::check_open_database_list_v3() const {
  const utils::HttpClient http = plain_client(config_, default_limit());
  utils::HttpResponse response;
  try {
    response = http.send(make_request(
        "GET", influxdb::api_url(base_url_, influxdb::route::kV3Databases, {{"format", "json"}}),
        std::nullopt, capped(10s)));
  } catch (const utils::HttpError& e) {
    fail_over_transport(fmt::format("数据库列表请求失败: {}", e.what()));
  }
  if (answers_database_list(response)) return;
  fail(fmt::format("{} 的应答为 {}，不是数据库列表", influxdb::route::kV3Databases,
                   utils::http_status_text(response.status)));
}

// Authenticated means the token was accepted; Reachable means that no token is configured and the
// server is InfluxDB. The other cases throw, checked in this order: InfluxDB that did not accept
// the token, a server that is not InfluxDB, no answer at all. A web server answering 404 to both
// /health and /ping falls into the second, with both statuses in the message.
V3ConnectionCheck InfluxDB2xClient::test_connection_v3() const {
  const utils::HttpClient http = plain_client(config_, default_limit());
  // Besides choosing the probes, this ensures that v2_config exists before v3_authenticated_probes
  // dereferences it.
  const bool has_token = config_.v2_config && !config_.v2_config->api_token.empty();

  // With a token only an authenticated answer counts; the server's other answers tell a wrong
  // token from an unreachable server or one that is no InfluxDB.
  V3ProbeSeen seen;
  if (has_token && v3_authenticated_probes(http, seen)) return V3ConnectionCheck::Authenticated;
  v3_unauthenticated_probes(http, seen);
  if (seen.influxdb && has_token) {
    // A 401 or 403 seen earlier is blamed on the token now that the server is known to be
    // InfluxDB. Without one, the message says no more than that the token could not be confirmed.
    if (seen.refused) fail(std::string(kAuthFailed));
    fail(fmt::format(
        "InfluxDB 3.x 连接测试失败：服务器 {} 可以访问，但带 API Token 的请求都没有成功，"
        "无法确认 API Token 有效",
        base_url_));
  }
  if (seen.influxdb) {
    QLOG_INFO("InfluxDB 3.x 未配置 API Token，连通性测试只证明服务器可以访问");
    return V3ConnectionCheck::Reachable;
  }
  if (seen.ping || seen.health) {
    std::string message = fmt::format(
        "不是 InfluxDB 服务: /ping 的应答 ({}) 和 /health 的应答 ({}) 都不是 InfluxDB 的应答 "
        "(InfluxDB 的 /ping 带 X-Influxdb-Version 头)",
        status_or_silence(seen.ping), status_or_silence(seen.health));
    QLOG_ERROR("{}", message);
    throw NotInfluxDBError(std::move(message));
  }
  std::string message = fmt::format(
      "InfluxDB 3.x 连接测试失败：无法连接到服务器 {}。请检查：\n1. InfluxDB 3.x 服务是否正在运行\n"
      "2. 地址和端口是否正确 (当前: {}:{})\n3. 网络连接是否正常\n4. 防火墙设置是否允许访问",
      base_url_, config_.host, config_.port);
  // std::rethrow_exception requires a non-null pointer, hence the check first.
  if (!seen.transport_failure) fail(std::move(message));
  try {
    // Rethrowing puts the stored failure back in flight, because fail_over_transport can nest an
    // exception only while a handler for it is active.
    std::rethrow_exception(seen.transport_failure);
  } catch (const utils::HttpError&) {
    fail_over_transport(std::move(message));
  }
}

// ---------------------------------------------------------------------------------------------
// Organisations and buckets

std::vector<std::string> InfluxDB2xClient::list_organizations_v2(
    std::optional<utils::Deadline> deadline) const {
  // One text serves all failures of this method; the HTTP status and the transport details go to
  // the log.
  const std::string error = "无法获取组织列表：API 请求失败，请检查连接配置和网络状态";
  if (!config_.v2_config) fail(error);
  const std::string authorization = influxdb::token_authorization(token_of(config_));
  // Called by read_all_pages for the pages it needs. The duration limit applies to each request
  // afresh, so with 60 s three pages could take up to 180 s; the shared deadline is what bounds
  // the whole listing.
  const auto get = [&](const std::string& url) {
    utils::HttpRequest request = make_request("GET", url, authorization, std::nullopt);
    request.deadline = deadline;
    return send_alone(config_, request, default_limit());
  };
  influxdb::PagedList list;
  try {
    list = influxdb::read_all_pages(get, base_url_, influxdb::route::kV2Orgs, {}, "orgs");
  } catch (const utils::HttpError& e) {
    QLOG_WARN("获取组织列表请求失败: {}", e.what());
    fail_over_transport(error);
  }
  // Refused is an outcome with an HTTP status worth logging; Unreadable means that the answer held
  // no usable list. Neither returns the pages read so far.
  if (list.outcome == influxdb::PagedListOutcome::Refused) {
    QLOG_WARN("获取组织列表失败: HTTP {}", utils::http_status_text(list.status));
    fail(error);
  }
  if (list.outcome == influxdb::PagedListOutcome::Unreadable) fail(error);
  return influxdb::names_of(list.items);
}

// Follows the pages of the bucket route filtered by organisation and returns the names. Unlike the
// organisation list it takes no deadline, so each page has up to 10 s of its own.
std::vector<std::string> InfluxDB2xClient::list_buckets_v2(const std::string& organization) const {
  QLOG_INFO("开始获取组织 {} 的存储桶列表", organization);
  const std::string error =
      fmt::format("无法获取组织 {} 的存储桶列表：API 请求失败，请检查连接配置和权限", organization);
  if (!config_.v2_config) {
    QLOG_ERROR("缺少 v2_config 配置，无法获取存储桶列表");
    fail(error);
  }
  // Logs the starting address; the callback below logs the address of each page as it is fetched.
  QLOG_INFO("请求存储桶列表 URL: {}",
            influxdb::api_url(base_url_, influxdb::route::kV2Buckets, {{"org", organization}}));
  const std::string authorization = influxdb::token_authorization(token_of(config_));
  const auto get = [&](const std::string& url) {
    QLOG_DEBUG("请求存储桶列表分页: {}", url);
    return send_alone(config_, make_request("GET", url, authorization, capped(10s)), capped(10s));
  };
  influxdb::PagedList list;
  try {
    list = influxdb::read_all_pages(get, base_url_, influxdb::route::kV2Buckets,
                                    {{"org", organization}}, "buckets");
  } catch (const utils::HttpError& e) {
    QLOG_ERROR("获取组织 {} 的存储桶列表请求失败: {}", organization, e.what());
    fail(error);
  }
  // The outcome has to be checked before list.items is read, so that an incomplete listing is not
  // returned as a full one.
  if (list.outcome == influxdb::PagedListOutcome::Refused) {
    QLOG_WARN("获取组织 {} 的存储桶列表失败: HTTP {}", organization,
              utils::http_status_text(list.status));
    QLOG_DEBUG("错误响应内容: {}", lossy_utf8(list.body));
    fail(error);
  }
  if (list.outcome == influxdb::PagedListOutcome::Unreadable) {
    QLOG_WARN("响应中没有找到 buckets 数组");
    fail(error);
  }
  std::vector<std::string> names = influxdb::names_of(list.items);
  QLOG_INFO("成功获取组织 {} 的 {} 个存储桶: {}", organization, names.size(),
            text::debug_list(names));
  return names;
}

// Asks the server for buckets of this name and describes the first one it returns. Transport
// failure, error status, unreadable JSON and an empty list end in the same error, which names the
// bucket but not the cause.
models::BucketInfo InfluxDB2xClient::get_bucket_details_v2(const std::string& bucket) const {
  const std::string error = fmt::format("无法获取存储桶 {} 的详细信息", bucket);
  if (!config_.v2_config) fail(error);
  utils::HttpResponse response;
  try {
    response = send_alone(
        config_,
        make_request("GET",
                     influxdb::api_url(base_url_, influxdb::route::kV2Buckets, {{"name", bucket}}),
                     influxdb::token_authorization(token_of(config_)), std::nullopt),
        default_limit());
  } catch (const utils::HttpError&) {
    fail(error);
  }
  if (!response.ok()) fail(error);
  const auto answer = try_parse(response.body);
  if (!answer) fail(error);
  auto info = bucket_info_from_list(*answer);
  if (!info) fail(error);
  // When the bucket entry carries no organisation name, a further lookup by the organisation's id
  // fills it in. If that finds nothing, the name stays empty and the other details are still
  // returned.
  if (info->org_name.empty()) {
    const auto get = [&](const std::string& url) {
      return send_alone(
          config_,
          make_request("GET", url, influxdb::token_authorization(token_of(config_)), std::nullopt),
          default_limit());
    };
    try {
      info->org_name = influxdb::organization_name(get, base_url_, info->org_id).value_or("");
    } catch (const utils::HttpError&) {
      // The details stand without the organisation's name.
    }
  }
  // Returning *info would copy the struct, since the optional and not its content is the local
  // object; the move hands over its strings.
  return std::move(*info);
}

}  // namespace quorvanta::database
