/*
 * Runs statements and listings against InfluxDB 2.x and 3.x servers over HTTP, and probes which
 * generation a server is and how it fares. execute_query_v2 sorts a statement into a line protocol
 * write or a Flux query; the schema listings go through post_flux_query, which answers failures
 * with an empty table, while the other paths throw InfluxDB2xError or DriverError. The 3.x methods
 * try several endpoints in turn, since servers differ in what they answer. Requests are built by
 * make_request on the base URL, and their time limits come from default_limit and capped. The
 * probes at the end serve the driver layer and work without a client object.
 */
#include "database/influxdb2x_client.hpp"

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
#include "database/influxdb/v1_driver.hpp"
#include "utils/csv.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::database::client");

namespace quorvanta::database {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using influxdb::encode_query_value;
using influxdb::http_status_text;
using influxdb::lossy_utf8;

// The limit for a connection whose timeout is 0; see default_limit.
constexpr auto kDefaultLimit = 60s;
constexpr std::string_view kAuthFailed = "认证失败: API Token 无效或没有权限";

// Redirects are no success: a 302 is handled like any other refusal.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Marked noreturn, so the code after a check such as "if (!config_.v2_config) fail(...)" may rely
// on what was checked.
[[noreturn]] void fail(std::string message) {
  throw InfluxDB2xError(std::move(message));
}

// Cuts ASCII white space only and returns a view into the caller's text, which has to outlive it.
std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(text::debug_quote(items[i]));
  }
  out.push_back(']');
  return out;
}

// Writes text members only, in the order given. The keys and values are views and need to live
// just for the call.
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

utils::HttpRequest make_request(std::string method, std::string url,
                                std::optional<std::string> authorization,
                                std::optional<std::chrono::milliseconds> limit) {
  utils::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Without an authorization no header is added at all, which the unauthenticated probes depend
  // on.
  if (authorization) r.headers.emplace_back("Authorization", std::move(*authorization));
  // An empty limit leaves the request without one of its own; callers that pass none rely on the
  // limit of the client that sends it.
  r.timeout = limit;
  return r;
}

// None means "not JSON". The JSON text null is a value and comes back as a filled optional, so
// callers still have to test for an object.
std::optional<boost::json::value> try_parse(std::string_view body) {
  try {
    return json::parse_value(body);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

// The "name" texts of the objects of the array under key.
std::optional<std::vector<std::string>> names_under(const boost::json::value& answer,
                                                    std::string_view key) {
  const auto* top = answer.if_object();
  const auto* list = top ? top->if_contains(key) : nullptr;
  // None tells that the answer has no such array; an empty vector tells that the server listed
  // nothing. The callers turn only the first into an error.
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& element : list->get_array()) {
    const auto* object = element.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    // Elements without a text name are passed over, so the result may be shorter than the array.
    if (name != nullptr && name->is_string()) names.emplace_back(name->get_string());
  }
  return names;
}

// For members whose field is a plain string: absent and not a text both become "". text_if_present
// keeps that case apart as none.
std::string text_or_empty(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::string> text_if_present(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v != nullptr && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

V2StatementKind classify_v2_statement(std::string_view statement) {
  const std::string_view t = text::trim_unicode(statement);
  // The known query openings are tested first, because queries also contain "=" and ",", which
  // mark line protocol further down.
  if (t.starts_with("from(") || t.starts_with("import ")) return V2StatementKind::Flux;
  const std::string lower = text::to_lower(t);
  // The trailing blank makes this a whole word: "show databases" is a query, whereas a measurement
  // named "shows" is judged by the test below.
  for (const std::string_view prefix : {"select ", "show ", "create ", "drop "})
    if (std::string_view(lower).starts_with(prefix)) return V2StatementKind::Flux;
  // Line protocol joins its tags and fields with these signs: "cpu,host=a v=1" is a write, while
  // "buckets()" has neither and stays a query.
  if (t.find_first_of("=,") != std::string_view::npos) return V2StatementKind::LineProtocol;
  return V2StatementKind::Flux;
}

std::string schema_measurements_flux(std::string_view bucket) {
  return fmt::format(
      "\n            import \"influxdata/influxdb/schema\"\n\n"
      "            schema.measurements(bucket: {})\n            ",
      influxdb::flux_string_literal(bucket));
}

namespace {
// Shared text of the tag and field key queries. function goes into the script unquoted, so it must
// be the name of a schema function chosen in code, never text from a user.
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

CsvTable read_flux_query_csv(std::string_view text) {
  CsvTable table;
  utils::CsvReader reader(text);
  std::vector<std::string> fields;
  // An empty answer has no header line and gives a table without columns and rows.
  if (!reader.next(fields)) return table;
  const std::size_t width = fields.size();
  table.columns = fields;
  while (reader.next(fields)) {
    // The header fixes the width. With three columns, a row of two fields is left out and a note
    // on it goes to skipped, so the rows kept line up with the columns.
    if (fields.size() != width) {
      table.skipped.push_back(fmt::format("CSV 第 {} 行有 {} 个字段，表头有 {} 个字段",
                                          reader.line(), fields.size(), width));
      continue;
    }
    models::Row row;
    row.reserve(width);
    // Each cell is turned from text into a value here, whereas read_flux_lines leaves its cells as
    // text.
    for (const auto& f : fields) row.push_back(influxdb::csv_cell_value(f));
    table.rows.push_back(std::move(row));
  }
  return table;
}

// Splits at each line feed and comma and trims the pieces; quotes have no meaning here and all
// cells stay text. ",result,table,_value" followed by ",_result,0,cpu" gives four columns, the
// first with an empty name, and one row whose last cell is "cpu".
void read_flux_lines(std::string_view text, std::vector<std::string>& columns,
                     std::vector<models::Row>& rows) {
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its line feed. If the text does end in one, a final empty line is
    // read, skipped, and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // Trimming first makes a line holding only a carriage return count as blank, as between tables
    // with CRLF line ends. Lines starting with "#" are skipped too.
    const bool skipped = trim_ascii(line).empty() || line.starts_with('#');
    if (!skipped) {
      std::vector<std::string> cells;
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = line.find(',', start);
        cells.emplace_back(trim_ascii(line.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (number == 0) {
        columns = std::move(cells);
      } else {
        models::Row row;
        for (auto& c : cells) row.emplace_back(boost::json::string(c));
        rows.push_back(std::move(row));
      }
    }
    ++number;
    if (end == text.size()) break;
    pos = end + 1;
  }
}

// Reads the first cell of each row under "data": {"data":[["a"],["b"]]} gives a and b. Any other
// form gives an empty list instead of an error, and list_databases_v3 then moves on to its next
// attempt.
std::vector<std::string> v3_sql_database_names(std::string_view body) {
  std::vector<std::string> names;
  const auto answer = try_parse(body);
  const auto* top = answer ? answer->if_object() : nullptr;
  const auto* data = top ? top->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_array()) return names;
  for (const auto& row : data->get_array()) {
    const auto* cells = row.if_array();
    if (cells != nullptr && !cells->empty() && (*cells)[0].is_string())
      names.emplace_back((*cells)[0].get_string());
  }
  return names;
}

// Takes the "name" column of a Flux answer. With the header ",result,table,name" index is 3, so
// the row ",_result,0,metrics" gives "metrics".
std::vector<std::string> flux_bucket_names(std::string_view csv) {
  std::vector<std::string> names;
  utils::CsvReader reader(csv);
  std::vector<std::string> fields;
  std::vector<std::string> header;
  std::size_t index = 0;
  while (reader.next(fields)) {
    if (fields.size() == 1 && trim_ascii(fields[0]).empty()) continue;
    if (fields[0].starts_with('#')) continue;
    // Trimmed before the header is stored, so a repeated header line compares equal to it further
    // down.
    for (auto& f : fields) f = std::string(trim_ascii(f));
    if (header.empty()) {
      const auto it = std::find(fields.begin(), fields.end(), "name");
      // Without a "name" column no row can be read, so the list stays empty.
      if (it == fields.end()) return names;
      header = fields;
      index = static_cast<std::size_t>(it - fields.begin());
      continue;
    }
    // An answer of several tables repeats its header, which must not turn up as a bucket called
    // "name". Rows too short to reach the column are dropped as well.
    if (fields == header || index >= fields.size()) continue;
    const std::string& name = fields[index];
    // Names starting with an underscore belong to the server itself and are not offered.
    if (!name.empty() && !name.starts_with('_')) names.push_back(name);
  }
  return names;
}

// Describes the first bucket of the listing only. An empty array or a first element that is no
// object gives none; single members that are missing do not.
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
  // Only the first rule is read, and its everySeconds is kept unchanged, so 2592000 means 30 days.
  // Without a rule or a whole number the period stays unset.
  if (const auto* rules = first->if_contains("retentionRules"); rules && rules->is_array()) {
    const auto& list = rules->get_array();
    const auto* rule = list.empty() ? nullptr : list[0].if_object();
    const auto* every = rule ? rule->if_contains("everySeconds") : nullptr;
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
  if (!config.v2_config) fail("缺少 InfluxDB 2.x/3.x 配置 (v2_config)");
  std::string organization = config.v2_config->organization;
  if (organization.empty() && (!config.version || config.version->find("3.") != std::string::npos))
    organization = "default";

  const std::string base = influxdb::influx_base_url(config);
  // Requests are made by appending a path to this base, so it must be no more than scheme, host
  // and port. A host text that brings its own path, query, fragment or user part is refused here,
  // before anything is sent to a wrong place.
  const auto parsed = boost::urls::parse_uri(base);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() ||
      parsed->encoded_host().empty() || !parsed->encoded_path().empty() || parsed->has_query() ||
      parsed->has_fragment())
    fail("无法创建 InfluxDB 2.x/3.x 客户端：服务器地址无效，请检查主机名和端口");

  QLOG_INFO("创建 InfluxDB 2.x/3.x 客户端: {}:{}, 组织: {}", config.host, config.port,
            organization);
  // The config is given away last, because the log line above still reads it.
  return InfluxDB2xClient(std::move(config));
}

// base_url_ is made from the member config_, not from the parameter, which has been moved from by
// then.
InfluxDB2xClient::InfluxDB2xClient(models::ConnectionConfig config)
    : config_(std::move(config)), base_url_(influxdb::influx_base_url(config_)) {}

// The timeout is in seconds: 0 means the 60 s default, and anything above a day is cut, so 100000
// becomes 86400.
std::chrono::milliseconds InfluxDB2xClient::default_limit() const {
  if (config_.timeout == 0) return kDefaultLimit;
  constexpr std::uint64_t max_seconds = 24 * 3600;
  return std::chrono::seconds(std::min(config_.timeout, max_seconds));
}

// A built-in limit may shorten the connection's own but not extend it. With a timeout of 5 s,
// capped(30s) gives 5 s; with timeout 0 it gives 30 s.
std::chrono::milliseconds InfluxDB2xClient::capped(std::chrono::milliseconds fixed) const {
  return std::min(fixed, default_limit());
}

std::string InfluxDB2xClient::flux_query_url() const {
  // Without v2_config the organization is empty and the URL ends in "org=".
  const std::string org = config_.v2_config ? config_.v2_config->organization : std::string();
  return base_url_ + "/api/v2/query?org=" + encode_query_value(org);
}

namespace {

std::string token_of(const models::ConnectionConfig& config) {
  return config.v2_config ? config.v2_config->api_token : std::string();
}

// A client with the connection's connecting limit and the given limit for the whole request.
utils::HttpClient plain_client(const models::ConnectionConfig& config,
                               std::chrono::milliseconds limit) {
  // Connecting has its own limit, taken from the connection, apart from the limit for the whole
  // request.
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

// Sends the statement down one of two paths by its text alone. Both need v2_config, throw
// InfluxDB2xError on failure, and pass the caller's deadline on to the request.
models::QueryResult InfluxDB2xClient::execute_query_v2(
    const std::string& statement, std::optional<utils::Deadline> deadline) const {
  // Taken here for the write path, whose reported time thus includes the sorting; run_flux_query
  // starts its own clock.
  const auto start = Clock::now();
  QLOG_DEBUG("执行查询/写入: {}", statement);
  if (classify_v2_statement(statement) == V2StatementKind::LineProtocol)
    return write_line_protocol(statement, start, deadline);
  return run_flux_query(statement, deadline);
}

models::QueryResult InfluxDB2xClient::write_line_protocol(
    const std::string& statement, Clock::time_point start,
    std::optional<utils::Deadline> deadline) const {
  QLOG_DEBUG("写入 Line Protocol 数据");
  if (!config_.v2_config) fail("缺少 InfluxDB 2.x 配置");
  const models::InfluxDBV2Config& v2 = *config_.v2_config;
  // A connection without a bucket writes to one called "default".
  const std::string bucket = v2.bucket.value_or("default");
  const std::string& org = v2.organization;
  // With precision=ns the server reads the timestamps in the statement as nanoseconds.
  // Organization and bucket are encoded because they may hold signs that have a meaning in a URL.
  const std::string url = fmt::format("{}/api/v2/write?org={}&bucket={}&precision=ns", base_url_,
                                      encode_query_value(org), encode_query_value(bucket));
  QLOG_DEBUG("发送写入请求到: {}, org: {}, bucket: {}", url, org, bucket);

  utils::HttpRequest request = make_request("POST", url, "Token " + v2.api_token, std::nullopt);
  request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  request.body = statement;
  // The caller's deadline applies in addition to the time limit given to send_alone.
  request.deadline = deadline;
  utils::HttpResponse response;
  try {
    response = send_alone(config_, request, default_limit());
  } catch (const utils::HttpError& e) {
    // Called within the handler so that the HttpError stays nested under the new error.
    fail_over_transport(fmt::format("写入请求失败: {}", e.what()));
  }
  if (!is_success(response.status)) {
    const std::string body = lossy_utf8(response.body);
    const std::string status = http_status_text(response.status);
    QLOG_ERROR("Line Protocol 写入失败，状态码: {}, 错误: {}", status, body);
    fail(fmt::format("Line Protocol 写入失败 ({}): {}", status, body));
  }
  QLOG_INFO("Line Protocol 写入成功");
  models::QueryResult result;
  result.execution_time = elapsed_ms(start);
  result.row_count = 1;
  models::ExecutionMessage message;
  message.message_type = models::ExecutionMessageType::Info;
  message.timestamp = time::now();
  message.message = "数据写入成功";
  result.messages = std::vector<models::ExecutionMessage>{std::move(message)};
  // Marks the result as a write; run_flux_query reports "SELECT".
  result.sql_type = "INSERT";
  QLOG_INFO("Line Protocol 写入成功，延迟: {}ms", *result.execution_time);
  return result;
}

// Posts the statement as JSON, reads the CSV answer into typed cells and returns columns and rows.
// In contrast to post_flux_query, a transport failure or a refusal is thrown, since a user is
// waiting for this very statement.
models::QueryResult InfluxDB2xClient::run_flux_query(
    const std::string& statement, std::optional<utils::Deadline> deadline) const {
  QLOG_DEBUG("执行 Flux 查询: {}", statement);
  const auto start = Clock::now();
  if (!config_.v2_config) fail("缺少 InfluxDB 2.x 配置");
  const models::InfluxDBV2Config& v2 = *config_.v2_config;

  const std::string url = flux_query_url();
  utils::HttpRequest request = make_request("POST", url, "Token " + v2.api_token, std::nullopt);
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
  if (!is_success(response.status)) {
    const std::string body = lossy_utf8(response.body);
    const std::string status = http_status_text(response.status);
    QLOG_ERROR("Flux 查询失败，状态码: {}, 错误: {}", status, body);
    fail(fmt::format("Flux 查询失败 ({}): {}", status, body));
  }

  const std::string text = lossy_utf8(response.body);
  // text now holds the whole answer, so the raw body is released before parsing; otherwise a large
  // result would sit in memory twice. Assigning an empty string might keep the buffer, the swap
  // gives it up.
  std::string().swap(response.body);
  QLOG_DEBUG("收到 CSV 响应，长度: {} 字节", text.size());
  QLOG_DEBUG("解析 Flux CSV 结果");
  CsvTable table = read_flux_query_csv(text);
  QLOG_DEBUG("CSV 列: {}", debug_list(table.columns));
  // Rows of the wrong width do not fail the query. They are missing from the result and show up
  // only in this log.
  for (const auto& reason : table.skipped) QLOG_WARN("解析 CSV 行失败: {}", reason);
  QLOG_DEBUG("解析完成，共 {} 行", table.rows.size());

  models::QueryResult result;
  result.execution_time = elapsed_ms(start);
  // Has to be read before the rows are moved into the result below; afterwards the table's list no
  // longer holds them.
  result.row_count = table.rows.size();
  QLOG_INFO("Flux 查询执行成功，延迟: {}ms，返回 {} 行", *result.execution_time, *result.row_count);
  result.sql_type = "SELECT";
  result.data = std::move(table.rows);
  result.columns = std::move(table.columns);
  return result;
}

// The query behind the schema listings. Missing configuration, a failed request and a refusal are
// answered with an empty table, so a listing shows nothing rather than breaking; the last two are
// logged.
models::QueryResult InfluxDB2xClient::post_flux_query(const std::string& flux) const {
  QLOG_DEBUG("执行 Flux 查询: {}", flux);
  models::QueryResult empty;
  empty.execution_time = 0;
  empty.row_count = 0;
  // Both lists are created even for the empty result, because the callers dereference data and
  // columns without a test.
  empty.data.emplace();
  empty.columns.emplace();
  if (!config_.v2_config) return empty;
  const models::InfluxDBV2Config& v2 = *config_.v2_config;

  // The limit is set on the request and again on the client that sends it, so both hold the same
  // value.
  utils::HttpRequest request =
      make_request("POST", flux_query_url(), "Token " + v2.api_token, capped(30s));
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/csv");
  request.body = json_object({{"query", flux}, {"type", "flux"}, {"org", v2.organization}});
  QLOG_DEBUG("发送 Flux 查询请求，org: {}", v2.organization);
  utils::HttpResponse response;
  try {
    response = send_alone(config_, request, capped(30s));
  } catch (const utils::HttpError& e) {
    QLOG_WARN("Flux 查询请求失败: {}", e.what());
    return empty;
  }
  if (!is_success(response.status)) {
    QLOG_WARN("Flux 查询失败，状态码: {}, 错误: {}", http_status_text(response.status),
              lossy_utf8(response.body));
    return empty;
  }
  const std::string text = lossy_utf8(response.body);
  QLOG_DEBUG("Flux 查询响应长度: {} 字节", text.size());
  QLOG_DEBUG("解析 Flux 响应: {}", text);

  // empty is reused as the real result: its lists already exist, and read_flux_lines fills them in
  // place.
  models::QueryResult result = std::move(empty);
  read_flux_lines(text, *result.columns, *result.data);
  result.row_count = result.data->size();
  return result;
}

// An empty list may mean that the bucket has no measurements or that the query failed; only the
// log of post_flux_query tells the two apart.
std::vector<std::string> InfluxDB2xClient::list_measurements_flux(const std::string& bucket) const {
  QLOG_DEBUG("通过 Flux 查询获取测量值列表: {}", bucket);
  const models::QueryResult r = post_flux_query(schema_measurements_flux(bucket));
  std::vector<std::string> names = influxdb::value_column_texts(*r.columns, *r.data);
  QLOG_DEBUG("获取到 {} 个测量值", names.size());
  return names;
}

// Works like list_measurements_flux, but the query is narrowed to one measurement by a predicate.
std::vector<std::string> InfluxDB2xClient::list_tag_keys_flux(
    const std::string& bucket, const std::string& measurement) const {
  QLOG_DEBUG("通过 Flux 查询获取标签列表: bucket={}, measurement={}", bucket, measurement);
  const models::QueryResult r = post_flux_query(schema_tag_keys_flux(bucket, measurement));
  std::vector<std::string> names = influxdb::value_column_texts(*r.columns, *r.data);
  QLOG_DEBUG("获取到 {} 个标签", names.size());
  return names;
}

std::vector<std::string> InfluxDB2xClient::list_field_keys_flux(
    const std::string& bucket, const std::string& measurement) const {
  QLOG_DEBUG("通过 Flux 查询获取字段列表: bucket={}, measurement={}", bucket, measurement);
  const models::QueryResult r = post_flux_query(schema_field_keys_flux(bucket, measurement));
  std::vector<std::string> names = influxdb::value_column_texts(*r.columns, *r.data);
  QLOG_DEBUG("获取到 {} 个字段", names.size());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Version and 3.x probes

std::string InfluxDB2xClient::detect_version_v2(std::optional<utils::Deadline> deadline) const {
  // A configured version that names its generation settles the matter without a request; the
  // server is asked only when it does not.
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
  // Whatever cannot be decided ends as 2.x with a warning, so this method gives an answer even
  // when the server cannot be reached.
  const auto fallback = [] {
    QLOG_WARN("无法通过 /health 端点检测版本，使用默认判断逻辑");
    return std::string("InfluxDB-2.x");
  };
  if (!config_.v2_config) return fallback();

  utils::HttpRequest health = make_request("GET", base_url_ + "/health",
                                           "Token " + config_.v2_config->api_token, std::nullopt);
  health.deadline = deadline;
  utils::HttpResponse response;
  try {
    response = send_alone(config_, health, default_limit());
  } catch (const utils::HttpError& e) {
    QLOG_WARN("Health 端点请求失败: {}", e.what());
    return fallback();
  }
  if (!is_success(response.status)) {
    QLOG_WARN("Health 端点返回状态: {}", http_status_text(response.status));
    return fallback();
  }
  const auto answer = try_parse(response.body);
  if (!answer) return fallback();
  QLOG_DEBUG("Health 端点响应: {}", lossy_utf8(response.body));
  const auto* object = answer->if_object();
  // A JSON answer counts as a health report only if it has one of these members; anything else
  // goes to the fallback.
  if (object == nullptr || (!object->contains("name") && !object->contains("message")))
    return fallback();
  // Stands in when the report has no text version. It starts with "2.", so such a server is
  // reported as 2.x further down.
  std::string version = "2.x.x";
  if (const auto* v = object->if_contains("version"); v != nullptr && v->is_string())
    version = v->get_string();
  QLOG_INFO("从 /health 端点检测到版本: {}", version);
  if (version.starts_with("3.")) return "InfluxDB-3.x";
  if (version.starts_with("2.")) return "InfluxDB-2.x";
  return fallback();
}

// Tries five ways in turn and returns the first that yields names: SQL without a token, SQL with
// it, Flux buckets(), the health page, and SQL without a database. Transport failures and refusals
// are logged and lead to the next way; only when none is left is an error thrown.
std::vector<std::string> InfluxDB2xClient::list_databases_v3(
    std::optional<utils::Deadline> deadline) const {
  const utils::HttpClient http = plain_client(config_, default_limit());
  // The requests of this method go through here, so one deadline covers all attempts together and
  // not each anew.
  const auto send = [&](utils::HttpRequest r) {
    r.deadline = deadline;
    return http.send(r);
  };
  const std::string sql_url = base_url_ + "/api/v3/query_sql";
  const auto sql = [&](std::optional<std::string> authorization, std::string body) {
    // Each SQL attempt gets at most 10 s, or less if the connection's own limit is shorter.
    utils::HttpRequest r = make_request("POST", sql_url, std::move(authorization), capped(10s));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return send(std::move(r));
  };
  const std::string show_with_db =
      json_object({{"query", "SHOW DATABASES"}, {"format", "json"}, {"db", "default"}});

  QLOG_INFO("尝试 InfluxDB 3.x Core 无认证 SQL 查询: {} -> {}", sql_url, "SHOW DATABASES");
  try {
    const utils::HttpResponse r = sql(std::nullopt, show_with_db);
    if (is_success(r.status)) {
      const std::string body = lossy_utf8(r.body);
      QLOG_INFO("InfluxDB 3.x Core 无认证 SQL 查询成功，响应: {}", body);
      auto names = v3_sql_database_names(body);
      // A success without readable names is not taken as the answer; the next way is tried, as it
      // is after a refusal.
      if (!names.empty()) {
        QLOG_INFO("无认证查询成功解析到 {} 个数据库: {}", names.size(), debug_list(names));
        return names;
      }
    } else {
      QLOG_WARN("InfluxDB 3.x Core 无认证 SQL 查询失败: HTTP {}", http_status_text(r.status));
      QLOG_DEBUG("无认证查询错误响应内容: {}", lossy_utf8(r.body));
    }
  } catch (const utils::HttpError& e) {
    QLOG_WARN("InfluxDB 3.x Core 无认证 SQL 查询请求失败: {}", e.what());
  }

  // Built only when needed, as two places throw it: here without v2_config, and at the end after
  // the last attempt.
  const auto final_error = [&] {
    return InfluxDB2xError(
        fmt::format("无法获取 InfluxDB 3.x 数据库列表：所有 API 端点都无法访问。请检查：\n"
                    "1. 服务器地址和端口是否正确 (当前: {})\n2. InfluxDB 3.x 服务是否正在运行\n"
                    "3. API Token 是否有效\n4. 网络连接是否正常",
                    base_url_));
  };
  if (!config_.v2_config) throw final_error();
  const std::string& token = config_.v2_config->api_token;

  // With an empty token both authenticated ways are skipped, and the method goes straight to the
  // health page.
  if (!token.empty()) {
    QLOG_INFO("尝试 InfluxDB 3.x Core 带认证 SQL 查询");
    try {
      const utils::HttpResponse r = sql("Bearer " + token, show_with_db);
      if (is_success(r.status)) {
        const std::string body = lossy_utf8(r.body);
        QLOG_INFO("InfluxDB 3.x Core SQL 查询成功，响应: {}", body);
        auto names = v3_sql_database_names(body);
        if (!names.empty()) {
          QLOG_INFO("成功解析到 {} 个数据库: {}", names.size(), debug_list(names));
          return names;
        }
      } else {
        QLOG_WARN("InfluxDB 3.x Core SQL 查询失败: HTTP {}", http_status_text(r.status));
        QLOG_DEBUG("错误响应内容: {}", lossy_utf8(r.body));
      }
    } catch (const utils::HttpError& e) {
      QLOG_WARN("InfluxDB 3.x Core SQL 查询请求失败: {}", e.what());
    }

    // Asks the 2.x query endpoint, with the "Token" scheme used there, and takes the bucket names
    // as database names.
    const std::string flux_url = flux_query_url();
    QLOG_INFO("尝试 InfluxDB 3.x 兼容性查询: {}", flux_url);
    try {
      utils::HttpRequest req = make_request("POST", flux_url, "Token " + token, capped(10s));
      req.headers.emplace_back("Content-Type", "application/vnd.flux");
      req.body = "buckets()";
      const utils::HttpResponse r = send(std::move(req));
      if (is_success(r.status)) {
        const std::string body = lossy_utf8(r.body);
        QLOG_INFO("InfluxDB 3.x Flux 查询成功，响应: {}", body);
        auto names = flux_bucket_names(body);
        if (!names.empty()) {
          QLOG_INFO("通过 Flux 查询获取到 {} 个数据库: {}", names.size(), debug_list(names));
          return names;
        }
      } else {
        QLOG_WARN("InfluxDB 3.x Flux 查询失败: HTTP {}", http_status_text(r.status));
      }
    } catch (const utils::HttpError& e) {
      QLOG_WARN("InfluxDB 3.x Flux 查询请求失败: {}", e.what());
    }
  }

  const std::string health_url = base_url_ + "/health";
  QLOG_INFO("尝试 InfluxDB 3.x health 检查: {}", health_url);
  try {
    const utils::HttpResponse r = send(make_request("GET", health_url, std::nullopt, capped(5s)));
    if (is_success(r.status)) {
      QLOG_INFO("InfluxDB 3.x health 检查成功，但无法获取数据库列表");
      // The server is up but told no names, so one conventional name is returned instead of an
      // error. Because of this return, the attempt below runs only if the health page failed.
      return {"default"};
    }
    QLOG_WARN("InfluxDB 3.x health 检查失败: HTTP {}", http_status_text(r.status));
  } catch (const utils::HttpError& e) {
    QLOG_WARN("InfluxDB 3.x health 检查请求失败: {}", e.what());
  }

  QLOG_INFO("尝试 InfluxDB 3.x 无认证查询");
  try {
    // Differs from the first attempt in leaving out "db", for a server that refuses the statement
    // because of that database.
    const utils::HttpResponse r =
        sql(std::nullopt, json_object({{"query", "SHOW DATABASES"}, {"format", "json"}}));
    if (is_success(r.status)) {
      const std::string body = lossy_utf8(r.body);
      QLOG_INFO("InfluxDB 3.x 无认证查询成功，响应: {}", body);
      auto names = v3_sql_database_names(body);
      if (!names.empty()) {
        QLOG_INFO("无认证查询成功解析到 {} 个数据库: {}", names.size(), debug_list(names));
        return names;
      }
    } else {
      QLOG_WARN("InfluxDB 3.x 无认证查询失败: HTTP {}", http_status_text(r.status));
    }
  } catch (const utils::HttpError& e) {
    QLOG_WARN("InfluxDB 3.x 无认证查询请求失败: {}", e.what());
  }
  throw final_error();
}

// Needs v2_config, which it dereferences unchecked; test_connection_v3 calls it only with a token
// that is not empty. True means that a request with the token succeeded, false that none did; a
// refused token is thrown.
bool InfluxDB2xClient::v3_authenticated_probes(const utils::HttpClient& http) const {
  const std::string& token = config_.v2_config->api_token;
  const std::string sql_url = base_url_ + "/api/v3/query_sql";
  // A 401 or 403 ends the whole test at once with the authentication error. Other statuses return
  // normally, and the next form is tried.
  const auto refused = [](const utils::HttpResponse& r) {
    if (r.status != 401 && r.status != 403) return;
    QLOG_WARN("InfluxDB 3.x 拒绝了 API Token ({})", http_status_text(r.status));
    fail(std::string(kAuthFailed));
  };

  QLOG_INFO("尝试 InfluxDB 3.x Core 带认证 SQL 端点");
  // Up to four requests: for each scheme, first a JSON body and then the bare SQL text. The first
  // success ends the method.
  for (const std::string_view scheme : {"Bearer", "Token"}) {
    const std::string authorization = fmt::format("{} {}", scheme, token);
    try {
      utils::HttpRequest r = make_request("POST", sql_url, authorization, capped(10s));
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = json_object({{"query", "SELECT 1"}, {"db", "default"}});
      const utils::HttpResponse response = http.send(r);
      if (is_success(response.status)) {
        QLOG_INFO("InfluxDB 3.x Core 带认证 SQL 端点测试成功 (认证: {})", scheme);
        return true;
      }
      refused(response);
      QLOG_DEBUG("InfluxDB 3.x Core {} 认证 JSON 格式返回: {}", scheme,
                 http_status_text(response.status));
      QLOG_DEBUG("响应内容: {}", lossy_utf8(response.body));
    } catch (const utils::HttpError& e) {
      QLOG_DEBUG("InfluxDB 3.x Core {} 认证 JSON 格式请求失败: {}", scheme, e.what());
    }
    try {
      utils::HttpRequest r = make_request("POST", sql_url, authorization, capped(10s));
      r.headers.emplace_back("Content-Type", "application/sql");
      r.body = "SELECT 1";
      const utils::HttpResponse response = http.send(r);
      if (is_success(response.status)) {
        QLOG_INFO("InfluxDB 3.x Core 带认证 SQL 文本端点测试成功 (认证: {})", scheme);
        return true;
      }
      refused(response);
      QLOG_DEBUG("InfluxDB 3.x Core {} 认证 SQL 文本格式返回: {}", scheme,
                 http_status_text(response.status));
    } catch (const utils::HttpError& e) {
      QLOG_DEBUG("InfluxDB 3.x Core {} 认证 SQL 文本格式请求失败: {}", scheme, e.what());
    }
  }
  QLOG_WARN("InfluxDB 3.x Core 所有认证方式都失败");

  // Last resort, a small Flux query at the 2.x endpoint. It carries the token too, so its success
  // also proves the token.
  const std::string flux_url = flux_query_url();
  QLOG_INFO("尝试 InfluxDB 3.x 兼容性端点: {}", flux_url);
  try {
    utils::HttpRequest r = make_request("POST", flux_url, "Token " + token, capped(10s));
    r.headers.emplace_back("Content-Type", "application/vnd.flux");
    r.body = "buckets() |> limit(n:1)";
    const utils::HttpResponse response = http.send(r);
    if (is_success(response.status)) {
      QLOG_INFO("InfluxDB 3.x 兼容性端点测试成功");
      return true;
    }
    refused(response);
    QLOG_WARN("InfluxDB 3.x 兼容性端点返回: {}", http_status_text(response.status));
  } catch (const utils::HttpError& e) {
    QLOG_WARN("InfluxDB 3.x 兼容性端点请求失败: {}", e.what());
  }
  return false;
}

// Asks without a token and returns true at the first sign of a server. transport_failure receives
// the first transport error met, and is filled even if a later request succeeds; it is of use only
// when the result is false.
bool InfluxDB2xClient::v3_unauthenticated_probes(const utils::HttpClient& http,
                                                 std::exception_ptr& transport_failure) const {
  // std::current_exception gives something only while a handler runs, so this is called from the
  // catch blocks alone. The first failure is kept and later ones do not replace it.
  const auto keep = [&] {
    if (!transport_failure) transport_failure = std::current_exception();
  };
  const std::string health_url = base_url_ + "/health";
  QLOG_INFO("尝试 InfluxDB 3.x /health 端点: {}", health_url);
  try {
    const utils::HttpResponse r =
        http.send(make_request("GET", health_url, std::nullopt, capped(5s)));
    if (is_success(r.status)) {
      QLOG_INFO("InfluxDB 3.x /health 端点测试成功");
      return true;
    }
    QLOG_WARN("InfluxDB 3.x /health 端点返回: {}", http_status_text(r.status));
  } catch (const utils::HttpError& e) {
    QLOG_WARN("InfluxDB 3.x /health 端点请求失败: {}", e.what());
    keep();
  }

  const std::string sql_url = base_url_ + "/api/v3/query_sql";
  QLOG_INFO("尝试 InfluxDB 3.x Core 无认证 SQL 端点: {}", sql_url);
  try {
    utils::HttpRequest req = make_request("POST", sql_url, std::nullopt, capped(10s));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json_object({{"query", "SELECT 1"}, {"format", "json"}});
    const utils::HttpResponse r = http.send(req);
    if (is_success(r.status)) {
      QLOG_INFO("InfluxDB 3.x Core 无认证 SQL 端点测试成功");
      return true;
    }
    QLOG_WARN("InfluxDB 3.x Core 无认证 SQL 端点返回: {}", http_status_text(r.status));
    QLOG_DEBUG("无认证 SQL 端点响应内容: {}", lossy_utf8(r.body));
  } catch (const utils::HttpError& e) {
    QLOG_WARN("InfluxDB 3.x Core 无认证 SQL 端点请求失败: {}", e.what());
    keep();
  }

  QLOG_INFO("尝试 InfluxDB 3.x 基本连通性测试");
  for (const std::string_view path : {"/ping", "/api/v2/ping", "/api/v3/ping", "/"}) {
    const std::string url = base_url_ + std::string(path);
    try {
      const utils::HttpResponse r = http.send(make_request("GET", url, std::nullopt, capped(5s)));
      QLOG_INFO("InfluxDB 3.x 端点 {} 响应: {}", url, http_status_text(r.status));
      // This step asks only whether something answers HTTP there, so a 404 or 405 is proof enough.
      // Other statuses, such as 500, lead on to the next path.
      if (is_success(r.status) || r.status == 404 || r.status == 405) {
        QLOG_INFO("InfluxDB 3.x 连通性测试成功 (端点: {})", url);
        return true;
      }
    } catch (const utils::HttpError& e) {
      QLOG_DEBUG("InfluxDB 3.x 端点 {} 测试失败: {}", url, e.what());
      keep();
    }
  }
  return false;
}

// Has two good outcomes: Authenticated, when a request with the token succeeded, and Reachable,
// when no token is set and the server merely answers. Everything else is thrown, with a text that
// tells a refused token, an unproven token and an unreachable server apart.
V3ConnectionCheck InfluxDB2xClient::test_connection_v3() const {
  const utils::HttpClient http = plain_client(config_, default_limit());
  const bool has_token = config_.v2_config && !config_.v2_config->api_token.empty();

  // With a token only an authenticated answer counts; the server's other answers tell a wrong
  // token from an unreachable server.
  if (has_token && v3_authenticated_probes(http)) return V3ConnectionCheck::Authenticated;
  std::exception_ptr transport_failure;
  const bool reachable = v3_unauthenticated_probes(http, transport_failure);
  // The server answers, yet no request with the token went through. Returning Reachable would hide
  // that the token is unproven, so this is an error.
  if (reachable && has_token)
    fail(fmt::format(
        "InfluxDB 3.x 连接测试失败：服务器 {} 可以访问，但带 API Token 的请求都没有成功，"
        "无法确认 API Token 有效",
        base_url_));
  if (reachable) {
    QLOG_INFO("InfluxDB 3.x 未配置 API Token，连通性测试只证明服务器可以访问");
    return V3ConnectionCheck::Reachable;
  }
  std::string message = fmt::format(
      "InfluxDB 3.x 连接测试失败：无法连接到服务器 {}。请检查：\n1. InfluxDB 3.x 服务是否正在运行\n"
      "2. 地址和端口是否正确 (当前: {}:{})\n3. 网络连接是否正常\n4. 防火墙设置是否允许访问",
      base_url_, config_.host, config_.port);
  // No transport error was recorded, so answers did come, only none that counted. There is no
  // cause to nest and a plain error is thrown.
  if (!transport_failure) fail(std::move(message));
  try {
    // Thrown again only to be inside a handler, as fail_over_transport needs a current exception
    // to nest. keep stores nothing but HttpErrors, so this catch takes whatever comes.
    std::rethrow_exception(transport_failure);
  } catch (const utils::HttpError&) {
    fail_over_transport(std::move(message));
  }
}

// ---------------------------------------------------------------------------------------------
// Organisations and buckets

std::vector<std::string> InfluxDB2xClient::list_organizations_v2(
    std::optional<utils::Deadline> deadline) const {
  // One text for all failures of this method; what went wrong with the request or its status is
  // found in the log.
  const std::string error = "无法获取组织列表：API 请求失败，请检查连接配置和网络状态";
  if (!config_.v2_config) fail(error);
  utils::HttpRequest request =
      make_request("GET", base_url_ + "/api/v2/orgs", "Token " + token_of(config_), std::nullopt);
  request.deadline = deadline;
  utils::HttpResponse response;
  try {
    response = send_alone(config_, request, default_limit());
  } catch (const utils::HttpError& e) {
    QLOG_WARN("获取组织列表请求失败: {}", e.what());
    fail_over_transport(error);
  }
  if (!is_success(response.status)) {
    QLOG_WARN("获取组织列表失败: HTTP {}", http_status_text(response.status));
    fail(error);
  }
  const auto answer = try_parse(response.body);
  if (!answer) fail(error);
  auto names = names_under(*answer, "orgs");
  // A missing "orgs" array is a failure, but an empty array is a valid answer and returns an empty
  // list.
  if (!names) fail(error);
  return std::move(*names);
}

// Lists the buckets as the server names them. Names with a leading underscore stay in, unlike in
// flux_bucket_names. A failure is thrown with the organization's name, and its details go to the
// log.
std::vector<std::string> InfluxDB2xClient::list_buckets_v2(const std::string& organization) const {
  QLOG_INFO("开始获取组织 {} 的存储桶列表", organization);
  const std::string error =
      fmt::format("无法获取组织 {} 的存储桶列表：API 请求失败，请检查连接配置和权限", organization);
  if (!config_.v2_config) {
    QLOG_ERROR("缺少 v2_config 配置，无法获取存储桶列表");
    fail(error);
  }
  const std::string url = base_url_ + "/api/v2/buckets?org=" + encode_query_value(organization);
  QLOG_INFO("请求存储桶列表 URL: {}", url);
  utils::HttpResponse response;
  try {
    // A listing should come quickly, so it gets 10 s at most, even on a connection that allows its
    // queries more.
    response = send_alone(
        config_, make_request("GET", url, "Token " + token_of(config_), capped(10s)), capped(10s));
  } catch (const utils::HttpError& e) {
    QLOG_ERROR("获取组织 {} 的存储桶列表请求失败: {}", organization, e.what());
    fail(error);
  }
  if (!is_success(response.status)) {
    QLOG_WARN("获取组织 {} 的存储桶列表失败: HTTP {}", organization,
              http_status_text(response.status));
    QLOG_DEBUG("错误响应内容: {}", lossy_utf8(response.body));
    fail(error);
  }
  QLOG_DEBUG("存储桶列表响应: {}", lossy_utf8(response.body));
  const auto answer = try_parse(response.body);
  if (!answer) {
    QLOG_WARN("无法解析存储桶列表响应为 JSON");
    fail(error);
  }
  auto names = names_under(*answer, "buckets");
  if (!names) {
    QLOG_WARN("响应中没有找到 buckets 数组");
    fail(error);
  }
  QLOG_INFO("成功获取组织 {} 的 {} 个存储桶: {}", organization, names->size(), debug_list(*names));
  return std::move(*names);
}

// Asks for the bucket by its name and describes the first one returned. An unknown name may come
// back as an empty list, which bucket_info_from_list gives as none and which ends in the same
// error as a failed request.
models::BucketInfo InfluxDB2xClient::get_bucket_details_v2(const std::string& bucket) const {
  const std::string error = fmt::format("无法获取存储桶 {} 的详细信息", bucket);
  if (!config_.v2_config) fail(error);
  utils::HttpResponse response;
  try {
    response = send_alone(
        config_,
        make_request("GET", base_url_ + "/api/v2/buckets?name=" + encode_query_value(bucket),
                     "Token " + token_of(config_), std::nullopt),
        default_limit());
  } catch (const utils::HttpError&) {
    fail(error);
  }
  if (!is_success(response.status)) fail(error);
  const auto answer = try_parse(response.body);
  if (!answer) fail(error);
  auto info = bucket_info_from_list(*answer);
  if (!info) fail(error);
  return std::move(*info);
}

// ---------------------------------------------------------------------------------------------
// Server probes of the driver layer

std::string flight_sql_address(std::string_view base_url) {
  std::string address(base_url);
  if (address.find(":8086") != std::string::npos) {
    std::size_t pos = 0;
    while ((pos = address.find(":8086", pos)) != std::string::npos) {
      address.replace(pos, 5, ":8087");
      pos += 5;
    }
  } else {
    while (!address.empty() && address.back() == '/') address.pop_back();
    address.append(":8087");
  }
  // The scheme has to go because tcp_reachable expects a bare host and port. Brackets around an
  // IPv6 host stay, as that function uses them to find the port.
  std::string_view view(address);
  while (view.starts_with("http://")) view.remove_prefix(7);
  while (view.starts_with("https://")) view.remove_prefix(8);
  return std::string(view);
}

// Tells whether a TCP connection to "host:port" can be made; nothing is sent over it. The limit
// covers the connecting to all addresses of the host together, but not the name lookup, which
// comes before the clock starts. Bad input and failed lookups give false.
bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit) {
  std::string host;
  std::string port;
  // In "[::1]:8087" the colons of the host are not separators: close is 4, so the host is "::1"
  // and the port starts at index 6. Without a colon and more text after the bracket the address is
  // refused.
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return false;

  addrinfo hints{};
  // Accepts IPv4 and IPv6, so a host may give several addresses; the loop tries them until one
  // connects.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  const auto deadline = Clock::now() + limit;
  bool reachable = false;
  for (addrinfo* ai = found; ai != nullptr && !reachable; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once and poll can bound the wait; a blocking connect
    // would run into the system's own, much longer limit.
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    // The machine may not support this address family; the next address may still work.
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      reachable = true;
    } else if (errno == EINPROGRESS) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      // The cap of 60000 ms keeps the value within poll's int. A result of 0 is a timeout and -1
      // an error; both leave the address unreachable.
      if (left > 0 && ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000))) == 1) {
        int error = 0;
        socklen_t length = sizeof(error);
        // A socket also becomes writable when its connecting fails, so poll alone proves nothing.
        // SO_ERROR holds the real outcome, with 0 for connected.
        reachable = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    ::close(fd);
  }
  // The loop has no early return, so the address list is released on every path after a successful
  // lookup.
  freeaddrinfo(found);
  return reachable;
}

namespace {
namespace detector {
// The inner namespace gives the probes below a log target of their own, apart from the client's at
// the top.
QLOG_TARGET("Quorvanta::database::influxdb::detector");

std::optional<std::string> json_version(const std::string& body) {
  const auto answer = try_parse(body);
  const auto* object = answer ? answer->if_object() : nullptr;
  const auto* v = object ? object->if_contains("version") : nullptr;
  if (v != nullptr && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// None means that no answer came. An answer with an error status is returned as it is, and the
// probes judge it themselves.
std::optional<utils::HttpResponse> try_get(const utils::HttpClient& client, std::string url,
                                           std::optional<std::string> authorization) {
  try {
    return client.send(make_request("GET", std::move(url), std::move(authorization), std::nullopt));
  } catch (const utils::HttpError& e) {
    QLOG_DEBUG("探测请求失败: {}", e.what());
    return std::nullopt;
  }
}

// Recognises 2.x by a health report whose version starts with "2", else by a successful
// /api/v2/ping. DriverError here means "not this generation", which is also thrown when the server
// cannot be reached.
influxdb::DriverCapabilities probe_v2(const std::string& base_url, const utils::HttpClient& client,
                                      const models::ConnectionConfig& config) {
  if (!config.v2_config) {
    QLOG_DEBUG("未检测到 v2_config，跳过 InfluxDB 2.x 探测");
    throw influxdb::DriverError("不是 InfluxDB 2.x");
  }
  const std::string bearer = "Bearer " + config.v2_config->api_token;
  influxdb::DriverCapabilities caps = influxdb::v2_capabilities();
  if (const auto r = try_get(client, base_url + "/health", bearer)) {
    if (is_success(r->status)) {
      const auto version = json_version(r->body);
      // A healthy server with another or no version is not accepted here but still gets its chance
      // at the ping below.
      if (version && version->starts_with('2')) {
        caps.version = *version;
        return caps;
      }
    } else if (r->status == 401) {
      QLOG_WARN("InfluxDB 2.x /health 返回 401，API Token 可能无效或已加密");
    }
  }
  if (const auto r = try_get(client, base_url + "/api/v2/ping", bearer)) {
    if (is_success(r->status)) {
      // The ping proves the generation but gives no number.
      caps.version = "2.x";
      return caps;
    }
    if (r->status == 401)
      QLOG_WARN("InfluxDB 2.x /api/v2/ping 返回 401，API Token 可能无效或已加密");
  }
  throw influxdb::DriverError("不是 InfluxDB 2.x");
}

influxdb::DriverCapabilities probe_v3(const std::string& base_url, const utils::HttpClient& client,
                                      const models::ConnectionConfig& config) {
  std::optional<std::string> authorization;
  // Without v2_config the ping is sent with no Authorization header; unlike probe_v2, this probe
  // can do without a configuration.
  if (config.v2_config) authorization = "Bearer " + config.v2_config->api_token;
  influxdb::DriverCapabilities caps = influxdb::v3_capabilities();
  if (const auto r = try_get(client, base_url + "/api/v3/ping", authorization)) {
    if (is_success(r->status)) {
      const auto version = json_version(r->body);
      if (version && version->starts_with('3')) {
        caps.version = *version;
        // The Flight port has not been tried on this path, so it is not promised. Only the path
        // below, which has reached that port, sets the flag.
        caps.supports_flight_sql = false;
        return caps;
      }
    }
  }
  // A client timeout of 0 would leave tcp_reachable no time at all, so 5 s are used instead.
  const std::chrono::milliseconds limit = client.timeout().count() > 0 ? client.timeout() : 5000ms;
  if (tcp_reachable(flight_sql_address(base_url), limit)) {
    QLOG_INFO("FlightSQL 端口可达，假设为 InfluxDB 3.x");
    // An open port says nothing about the version; this number is an assumption, as the log line
    // tells.
    caps.version = "3.0.0";
    caps.supports_flight_sql = true;
    return caps;
  }
  throw influxdb::DriverError("不是 InfluxDB 3.x");
}

// Asks the endpoint that fits the generation and grades the answer. A server that is down or
// refuses is a result, Unhealthy, and not an exception; DriverError is left for a client that
// cannot be built or an unknown generation.
influxdb::DriverHealth health(const models::ConnectionConfig& config,
                              const influxdb::DriverCapabilities& capabilities) {
  const std::string base_url = influxdb::influx_base_url(config);
  // Held in an optional so that it can be built inside the try block and still be used after it.
  std::optional<utils::HttpClient> client;
  try {
    client.emplace(database::build_http_client(config));
  } catch (const utils::HttpError& e) {
    throw influxdb::DriverError(e.what());
  }
  utils::HttpRequest request;
  switch (capabilities.generation) {
    case 1:
      request = make_request("GET", base_url + "/ping", std::nullopt, std::nullopt);
      if (config.username && config.password)
        request.basic_auth.emplace(*config.username, *config.password);
      break;
    case 2:
      request = make_request(
          "GET", base_url + "/health",
          config.v2_config ? std::optional<std::string>("Token " + config.v2_config->api_token)
                           : std::nullopt,
          std::nullopt);
      break;
    case 3:
      // An empty token sends no header, so a 3.x server running without authentication is asked
      // openly.
      request =
          make_request("GET", base_url + "/api/v3/ping",
                       config.v2_config && !config.v2_config->api_token.empty()
                           ? std::optional<std::string>("Bearer " + config.v2_config->api_token)
                           : std::nullopt,
                       std::nullopt);
      break;
    default:
      throw influxdb::DriverError(fmt::format("不支持的版本: {}", capabilities.generation));
  }

  influxdb::DriverHealth health;
  utils::HttpResponse response;
  try {
    response = client->send(request);
  } catch (const utils::HttpError& e) {
    health.status = influxdb::HealthStatus::Unhealthy;
    health.message = fmt::format("连接失败: {}", e.what());
    return health;
  }
  if (!is_success(response.status)) {
    health.status = influxdb::HealthStatus::Unhealthy;
    health.message = fmt::format("健康检查失败: {}", http_status_text(response.status));
    return health;
  }
  health.status = influxdb::HealthStatus::Healthy;
  health.message = fmt::format("InfluxDB {}.x 运行正常", capabilities.generation);
  // A 1.x ping has its version in a header, so its body is not looked at and the result is
  // complete here.
  if (capabilities.generation == 1) {
    if (auto v = response.header("X-Influxdb-Version"); v && text::is_valid_utf8(*v))
      health.version = *v;
    return health;
  }
  // For 2.x and 3.x the body only refines the result. If it is not a JSON object, the server stays
  // Healthy with the general text set above.
  const auto answer = try_parse(response.body);
  if (const auto* object = answer ? answer->if_object() : nullptr) {
    if (const auto* v = object->if_contains("version"); v && v->is_string())
      health.version = std::string(v->get_string());
    // A successful answer may still report trouble: any status text but "pass" lowers the grade to
    // Warning, while a missing one changes nothing.
    if (const auto* s = object->if_contains("status");
        s && s->is_string() && s->get_string() != "pass")
      health.status = influxdb::HealthStatus::Warning;
    // The server's own words replace the general text, unless they are empty.
    if (const auto* m = object->if_contains("message");
        m && m->is_string() && !m->get_string().empty())
      health.message = std::string(m->get_string());
  }
  return health;
}

}  // namespace detector
}  // namespace

// This function and the two after it are the outside names of the detector functions; they add
// nothing, so a change of behaviour belongs in there.
influxdb::DriverCapabilities probe_influxdb_v2(const std::string& base_url,
                                               const utils::HttpClient& client,
                                               const models::ConnectionConfig& config) {
  return detector::probe_v2(base_url, client, config);
}

influxdb::DriverCapabilities probe_influxdb_v3(const std::string& base_url,
                                               const utils::HttpClient& client,
                                               const models::ConnectionConfig& config) {
  return detector::probe_v3(base_url, client, config);
}

influxdb::DriverHealth check_influxdb_health(const models::ConnectionConfig& config,
                                             const influxdb::DriverCapabilities& capabilities) {
  return detector::health(config, capabilities);
}

}  // namespace quorvanta::database
