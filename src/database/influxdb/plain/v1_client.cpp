/*
 * Talks to InfluxDB 1.x over HTTP: sends InfluxQL to /query, posts line protocol to /write, and
 * turns the answers into query results and schema lists. InfluxQueryClient makes the request,
 * decodes the body to UTF-8, parses it and throws InfluxQueryError for refused or failed
 * statements. InfluxDB1xClient calls it for statements and listings, rethrows its errors as
 * InfluxDB1xError, and uses a separate HTTP client for writes, whose failures are ClientError. The
 * schema lists are gathered by walk_rows, which goes through results, series and values in the
 * JSON. create_influxdb_client builds both HTTP clients from one connection configuration.
 */
#include "database/influxdb/plain/v1_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include "database/connection_http.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "database/influxdb/v1_result.hpp"
#include "database/kind_interfaces.hpp"
#include "utils/json/error.hpp"
#include "utils/line_protocol.hpp"
#include "utils/logger.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kClient);

namespace quorvanta::database {
namespace {

using Clock = std::chrono::steady_clock;
using influxdb::quote_identifier;

constexpr std::chrono::seconds kDefaultQueryLimit{30};

// The connection's limit, or 30 s when it has none.
std::chrono::milliseconds query_limit(std::uint64_t seconds) {
  // The largest number of seconds that still fits a signed 64-bit count of milliseconds. The
  // return value converts to milliseconds, so a larger setting is capped here before the
  // multiplication by 1000 could overflow.
  constexpr std::uint64_t max_seconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (seconds == 0) return kDefaultQueryLimit;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, max_seconds)));
}

// Changes only A to Z and leaves other bytes alone, whatever the process locale is.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string declared_charset(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const std::string lowered = lower_ascii(*content_type);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=". The value runs to the next ";" or to the end, then quotes and
  // blanks are dropped: text/plain; Charset="GBK" gives gbk.
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value.erase(std::remove_if(value.begin(), value.end(),
                             [](char c) { return c == '"' || c == ' ' || c == '\t'; }),
              value.end());
  return value;
}

// The body as UTF-8 text in the declared character set; unknown sets are read as UTF-8 and
// undecodable bytes become U+FFFD.
std::string decode_body(std::string body, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    if (text::is_valid_utf8(body)) return body;
    return influxdb::lossy_utf8(body);
  }
  UErrorCode status = U_ZERO_ERROR;
  // A first call without an output buffer only measures. ICU then reports the needed length
  // together with U_BUFFER_OVERFLOW_ERROR, so that status is the expected one here; another
  // failure, such as an unknown character set name, falls back to reading the body as UTF-8.
  const int32_t needed = ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, body.data(),
                                      static_cast<int32_t>(body.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return influxdb::lossy_utf8(body);
  std::string out(static_cast<std::size_t>(needed), '\0');
  // ICU functions return at once when handed a failing status, so the overflow from the measuring
  // call must be cleared before the real conversion.
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", charset.c_str(), out.data(), needed, body.data(),
               static_cast<int32_t>(body.size()), &status);
  // The buffer has exactly the needed length with no room for a terminating zero, which ICU
  // reports as U_STRING_NOT_TERMINATED_WARNING. The text is complete in that case.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
    return influxdb::lossy_utf8(body);
  return out;
}

// Decides whether send throws for the whole answer. A top-level "error" counts in either mode;
// errors inside "results" depend on the mode.
bool reports_error(const boost::json::value& answer, InfluxQueryClient::Errors errors) {
  const auto* top = answer.if_object();
  if (!top) return false;
  if (top->contains("error")) return true;
  const auto* results = top->if_contains("results");
  if (!results || !results->is_array()) return false;
  const auto& statements = results->get_array();
  // With several statements, one failure must not discard the results of the others. For two
  // results of which the second has an "error", KeepWhenSeveral gives false and Fail gives true;
  // for a single failed result both give true.
  if (errors == InfluxQueryClient::Errors::KeepWhenSeveral && statements.size() > 1) return false;
  return std::any_of(statements.begin(), statements.end(), [](const boost::json::value& r) {
    return r.is_object() && r.get_object().contains("error");
  });
}

[[noreturn]] void throw_statement_error(const boost::json::value& error) {
  throw InfluxDB1xError(
      fmt::format("InfluxDB 查询错误: {}", error.is_string() ? std::string_view(error.get_string())
                                                             : std::string_view("Unknown error")));
}

// Calls on_series for each series object of each statement result; an "error" member of a
// statement result throws once its series have been visited.
template <typename OnSeries>
void walk_series(boost::json::value& answer, OnSeries&& on_series) {
  auto* top = answer.if_object();
  auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array()) return;
  for (auto& element : results->get_array()) {
    auto* statement = element.if_object();
    if (!statement) continue;
    if (auto* series = statement->if_contains("series"); series && series->is_array())
      for (auto& s : series->get_array())
        if (auto* object = s.if_object()) on_series(*object);
    // Checked after the series, so the callback has already seen the rows of the failing statement
    // when this throws; the statements after it are not visited.
    if (const auto* error = statement->if_contains("error")) throw_statement_error(*error);
  }
}

// Calls on_row for each row array of each series.
template <typename OnRow>
void walk_rows(boost::json::value& answer, OnRow&& on_row) {
  walk_series(answer, [&](boost::json::object& series) {
    auto* values = series.if_contains("values");
    if (!values || !values->is_array()) return;
    for (auto& row : values->get_array())
      if (auto* cells = row.if_array()) on_row(*cells);
  });
}

// Whether a series of a statement result holds a "values" array.
bool has_values_array(const boost::json::value& answer) {
  const auto* top = answer.if_object();
  const auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array()) return false;
  for (const auto& element : results->get_array()) {
    const auto* statement = element.if_object();
    const auto* series = statement ? statement->if_contains("series") : nullptr;
    if (!series || !series->is_array()) continue;
    for (const auto& s : series->get_array()) {
      const auto* object = s.if_object();
      const auto* values = object ? object->if_contains("values") : nullptr;
      if (values && values->is_array()) return true;
    }
  }
  return false;
}

// Turns a JSON error into an empty optional plus its message, so each caller can choose between
// failing, showing raw text and returning an empty list. error is written only on failure; other
// exceptions pass through.
std::optional<boost::json::value> parse_json(std::string_view text, std::string& error) {
  try {
    return influxdb::parse_v1_answer(text);
  } catch (const json::JsonError& e) {
    error = e.what();
    return std::nullopt;
  }
}

// The first text of each non-empty row.
std::vector<std::string> first_texts(boost::json::value& answer) {
  // Rows whose first cell is not a text are skipped as well. An "error" in a statement result
  // makes walk_rows throw, so no partial list is returned.
  std::vector<std::string> out;
  walk_rows(answer, [&](const boost::json::array& row) {
    if (!row.empty() && row[0].is_string()) out.emplace_back(row[0].get_string());
  });
  return out;
}

}  // namespace

InfluxQueryClient::InfluxQueryClient(utils::HttpClient http, std::string base_url,
                                     std::string database,
                                     std::optional<std::pair<std::string, std::string>> credentials)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      database_(std::move(database)),
      credentials_(std::move(credentials)) {}

bool InfluxQueryClient::uses_get(std::string_view statement) {
  // The search is case-sensitive and looks anywhere in the text: "SHOW DATABASES" goes out as GET,
  // "CREATE DATABASE x" as POST.
  return statement.find("SELECT") != std::string_view::npos ||
         statement.find("SHOW") != std::string_view::npos;
}

utils::HttpRequest InfluxQueryClient::build_request(std::string_view statement) const {
  utils::HttpRequest request;
  request.method = uses_get(statement) ? "GET" : "POST";
  // The statement travels in the URL for POST as well, and the request has no body. db is always
  // present, as "&db=" with nothing after it when the client has no database.
  request.url = base_url_ + "/query?q=" + influxdb::encode_query_value(statement) +
                "&db=" + influxdb::encode_query_value(database_);
  request.basic_auth = credentials_;
  return request;
}

InfluxQueryClient InfluxQueryClient::with_database(std::string database) const {
  // The database is fixed for the life of a client, so another one means a new client. This one is
  // unchanged and can go on serving other calls.
  return InfluxQueryClient(http_, base_url_, std::move(database), credentials_);
}

// Runs one statement. Connection failures, 401, 403 and errors reported in the JSON throw
// InfluxQueryError; with any other status the body decides. A body that is not JSON does not
// throw: json stays empty, json_error says why, and body keeps the decoded text for the caller.
InfluxQueryAnswer InfluxQueryClient::send(std::string_view statement, Errors errors,
                                          std::optional<utils::Deadline> deadline) const {
  utils::HttpRequest request = build_request(statement);
  request.deadline = deadline;
  utils::HttpResponse response;
  try {
    response = http_.send(request);
  } catch (const utils::HttpError& e) {
    // The HttpError stays nested inside the new exception, so a caller can still unwrap it to
    // learn the kind of connection failure.
    std::throw_with_nested(InfluxQueryError(fmt::format("connection error: {}", e.what())));
  }
  if (response.status == 401) throw InfluxQueryError("authorization error. User not authorized");
  if (response.status == 403) {
    // The server's own reason when it gives one: a user without a privilege is told which.
    std::string error;
    const auto body = parse_json(
        decode_body(std::move(response.body), declared_charset(response.header("Content-Type"))),
        error);
    const auto* object = body ? body->if_object() : nullptr;
    const auto* reason = object ? object->if_contains("error") : nullptr;
    if (reason && reason->is_string() && !reason->get_string().empty())
      throw InfluxQueryError(
          fmt::format("authentication error: {}", std::string_view(reason->get_string())));
    throw InfluxQueryError("authentication error. No or incorrect credentials");
  }

  InfluxQueryAnswer answer;
  answer.body =
      decode_body(std::move(response.body), declared_charset(response.header("Content-Type")));
  // body is decoded before it is parsed, so an answer in another character set reaches the JSON
  // parser as UTF-8.
  answer.json = parse_json(answer.body, answer.json_error);
  if (answer.json && reports_error(*answer.json, errors))
    throw InfluxQueryError(fmt::format(
        "InfluxDB encountered the following error: influxdb error: \"{}\"", answer.body));
  return answer;
}

// config is moved into config_, so base_url_ is built from the member and not from the parameter.
// Members are initialised in the order of their declaration, which means config_ has to stay
// declared before base_url_.
InfluxDB1xClient::InfluxDB1xClient(models::ConnectionConfig config, InfluxQueryClient query_client,
                                   utils::HttpClient http_client)
    : config_(std::move(config)),
      query_client_(std::move(query_client)),
      http_client_(std::move(http_client)),
      base_url_(influxdb::influx_base_url(config_)) {}

// Builds the two HTTP clients and hands them over: the one made from the full configuration serves
// writes, the one made from the two time limits serves statements. Nothing is sent to the server
// here.
InfluxDB1xClient create_influxdb_client(models::ConnectionConfig config) {
  const std::string base_url = influxdb::influx_base_url(config);
  std::optional<std::pair<std::string, std::string>> credentials;
  // Basic authentication needs both parts; a user name without a password leaves the requests
  // without credentials.
  if (config.username && config.password) credentials.emplace(*config.username, *config.password);

  if (config.proxy_config && config.proxy_config->enabled) {
    const models::ProxyConfig& p = *config.proxy_config;
    QV_LOG_AS(log_modules::kHttpClient, Info, "配置代理: {}://{}:{}", json::enum_name(p.proxy_type),
              p.host, p.port);
    if (p.username && p.password)
      QV_LOG_AS(log_modules::kHttpClient, Debug, "配置代理认证: {}", *p.username);
  }
  std::optional<utils::HttpClient> http;
  std::optional<utils::HttpClient> plain;
  try {
    http = database::build_http_client(config);
    plain = utils::build_plain_http_client(query_limit(config.timeout),
                                           database::connect_timeout_of(config));
  } catch (const utils::HttpError& e) {
    // A bad proxy setting gets a message of its own, so the user can tell it from other failures
    // to set up the client.
    if (e.kind() == utils::HttpError::Kind::Proxy)
      throw InfluxDB1xError("创建代理配置失败", e.what());
    throw InfluxDB1xError("创建HTTP客户端失败", e.what());
  }
  // The empty database name suits statements that name their database themselves, such as "SHOW
  // MEASUREMENTS ON ..."; execute_influxql_v1 makes a scoped copy when it is given one.
  InfluxQueryClient query_client(std::move(*plain), base_url, std::string(),
                                 std::move(credentials));
  QLOG_INFO("创建 InfluxDB 客户端: {}:{}", config.host, config.port);
  // config is moved only here, after its last use above; reading it any later would see a
  // moved-from object.
  return InfluxDB1xClient(std::move(config), std::move(query_client), std::move(*http));
}

// Makes one single-cell row of each line. "a\r\n\r\nb\n" gives the rows "a", "" and "b": blank
// lines inside the text are kept, while the final line break adds no row. An empty body gives
// neither rows nor a column.
void raw_text_table(std::string_view body, std::vector<std::string>& columns,
                    std::vector<models::Row>& rows) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    // When no line break is left, end is npos and substr takes the whole rest; the loop then stops
    // at the check below.
    std::string_view line = body.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    models::Row row;
    row.emplace_back(line);
    rows.push_back(std::move(row));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  if (!rows.empty()) columns = {"result"};
}

models::QueryResult statements_result(boost::json::value& answer, std::uint64_t execution_time) {
  models::QueryResult result = models::build_statements_result(
      influxdb::take_v1_statements(answer, influxdb::V1Reading::Plain), execution_time);
  // A series with "values": [] can leave a result without rows or columns. It then gets the single
  // column "name", so it appears as an empty table. The dereference relies on columns being set
  // whenever row_count is 0.
  if (result.row_count == 0 && result.columns->empty() && has_values_array(answer))
    result.columns = std::vector<std::string>{"name"};
  return result;
}

// Runs a statement, against the given database if there is one. JSON answers become statement
// results; anything else is shown line by line as a text table instead of failing.
models::QueryResult InfluxDB1xClient::execute_influxql_v1(
    const std::string& statement, const std::optional<std::string>& database,
    std::optional<utils::Deadline> deadline) const {
  const auto start = Clock::now();
  QLOG_DEBUG("执行查询: {} (数据库: {})", utils::mask_passwords(statement),
             text::debug_option(database));

  // Declared outside the if because client below refers to the object inside it, which must live
  // until send has returned.
  std::optional<InfluxQueryClient> scoped;
  if (database) {
    QLOG_DEBUG("为数据库 '{}' 创建新的客户端实例", *database);
    scoped.emplace(query_client_.with_database(*database));
  }
  const InfluxQueryClient& client = scoped ? *scoped : query_client_;

  InfluxQueryAnswer answer;
  try {
    // KeepWhenSeveral lets a batch with one failed statement come back with the results of the
    // others; a single failed statement still throws.
    answer = client.send(statement, InfluxQueryClient::Errors::KeepWhenSeveral, deadline);
  } catch (const InfluxQueryError& e) {
    QLOG_ERROR("查询执行失败: {}", e.what());
    throw InfluxDB1xError(fmt::format("查询执行失败: {}", e.what()), e.what());
  }
  // Taken before the result is built, so the time covers sending, decoding and parsing but not the
  // conversion into rows.
  const std::uint64_t execution_time = time::elapsed_ms(start);
  QLOG_DEBUG("解析查询结果: {}", answer.body);

  models::QueryResult result;
  if (!answer.json) {
    QLOG_DEBUG("JSON 解析失败，尝试作为原始文本处理: {}", answer.json_error);
    std::vector<std::string> columns;
    std::vector<models::Row> rows;
    raw_text_table(answer.body, columns, rows);
    result = models::build_query_result(std::move(columns), std::move(rows), execution_time);
  } else {
    // The parsed JSON now holds the data, so the text is given up before the rows are built.
    // Swapping with a temporary releases the memory, which clear() need not do.
    std::string().swap(answer.body);
    result = statements_result(*answer.json, execution_time);
  }
  QLOG_INFO("查询执行成功，耗时: {}ms，返回 {} 行", execution_time, result.row_count.value_or(0));
  return result;
}

// Posts a batch of line protocol to /write. The point count only feeds the log. A connection
// failure throws ClientError with the HttpError nested inside; any status outside 200 to 299
// throws ClientError with the server's text.
void InfluxDB1xClient::write(const std::string& database, const std::string& lines,
                             std::optional<utils::Deadline> deadline) const {
  const std::size_t points = utils::count_line_protocol_points(lines);
  QLOG_DEBUG("写入数据到数据库 '{}': {} 行", database, points);

  utils::HttpRequest request;
  request.method = "POST";
  request.url =
      influxdb::influx_base_url(config_) + "/write?db=" + influxdb::encode_query_value(database);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body_view = lines;  // the batch outlives the request
  request.deadline = deadline;
  if (config_.username && config_.password)
    request.basic_auth.emplace(*config_.username, *config_.password);

  utils::HttpResponse response;
  try {
    response = http_client_.send(request);
  } catch (const utils::HttpError& e) {
    QLOG_ERROR("数据写入请求失败: {}", e.what());
    std::throw_with_nested(ClientError(fmt::format("数据写入请求失败: {}", e.what())));
  }
  if (response.status >= 200 && response.status <= 299) {
    QLOG_DEBUG("数据写入成功，写入 {} 个数据点", points);
    return;
  }
  // The body may hold any bytes, so it is made valid UTF-8 before it goes into the log and the
  // exception message.
  const std::string body = influxdb::lossy_utf8(response.body);
  QLOG_ERROR("数据写入失败: HTTP {}, {}", utils::http_status_text(response.status), body);
  throw ClientError(fmt::format("数据写入失败: {}", body));
}

std::vector<std::string> InfluxDB1xClient::list_databases_v1(
    std::optional<utils::Deadline> deadline) const {
  QLOG_INFO("InfluxDB 1.x 开始获取数据库列表");
  InfluxQueryAnswer answer;
  try {
    // Fail is passed so that an error in the statement's result throws here and is not taken for
    // an empty list.
    answer = query_client_.send("SHOW DATABASES", InfluxQueryClient::Errors::Fail, deadline);
  } catch (const InfluxQueryError& e) {
    QLOG_ERROR("InfluxDB 1.x 获取数据库列表失败: {}", e.what());
    throw InfluxDB1xError(fmt::format("获取数据库列表失败: {}", e.what()), e.what());
  }
  QLOG_INFO("InfluxDB 1.x SHOW DATABASES 查询成功，响应长度: {}", answer.body.size());
  QLOG_DEBUG("InfluxDB 1.x 原始响应: {}", answer.body);
  QLOG_DEBUG("解析数据库列表结果: {}", answer.body);
  // An unreadable answer is an error here, while list_measurements_v1 logs it and returns an empty
  // list. Having no databases at all is not an error and only leaves a warning in the log.
  if (!answer.json) {
    QLOG_ERROR("JSON 解析失败: {}", answer.json_error);
    throw InfluxDB1xError(fmt::format("解析数据库列表响应失败: {}", answer.json_error),
                          answer.json_error);
  }
  std::vector<std::string> databases = first_texts(*answer.json);
  QLOG_INFO("InfluxDB 1.x 解析得到 {} 个数据库: {}", databases.size(), text::debug_list(databases));
  if (databases.empty()) QLOG_WARN("InfluxDB 1.x 没有找到任何数据库，这可能是新安装的实例");
  return databases;
}

std::vector<std::string> InfluxDB1xClient::list_measurements_v1(const std::string& database) const {
  QLOG_DEBUG("获取数据库 '{}' 的测量列表", database);
  InfluxQueryAnswer answer;
  try {
    // The name is quoted as an identifier, so one with a dash or a space still reads as a single
    // name in the statement.
    answer = query_client_.send("SHOW MEASUREMENTS ON " + quote_identifier(database));
  } catch (const InfluxQueryError& e) {
    QLOG_ERROR("获取测量列表失败: {}", e.what());
    throw InfluxDB1xError(fmt::format("获取测量列表失败: {}", e.what()), e.what());
  }
  QLOG_DEBUG("解析测量列表结果: {}", answer.body);
  std::vector<std::string> measurements;
  if (!answer.json)
    QLOG_DEBUG("JSON 解析失败: {}", answer.json_error);
  else
    measurements = first_texts(*answer.json);
  QLOG_INFO("获取到 {} 个测量", measurements.size());
  return measurements;
}

// Reads the cells by position, not by column name: name, duration, shard group duration, replica
// count, default flag. ["autogen", "0s", "168h0m0s", 1, true] gives a default policy with one
// replica. Rows with fewer than five cells give nothing; a cell of another type takes the fallback
// for its place.
std::optional<models::RetentionPolicy> retention_policy_from_row(const models::Row& row) {
  if (row.size() < 5) return std::nullopt;
  models::RetentionPolicy p;
  p.name = row[0].is_string() ? std::string(row[0].get_string()) : std::string();
  p.duration = row[1].is_string() ? std::string(row[1].get_string()) : std::string("0s");
  p.shard_group_duration =
      row[2].is_string() ? std::string(row[2].get_string()) : std::string("168h0m0s");
  // Stays 1 unless the cell is a non-negative integer. Boost.JSON keeps signed and unsigned
  // integers as separate kinds, so both are checked.
  p.replica_n = 1;
  if (row[3].is_uint64())
    p.replica_n = static_cast<std::uint32_t>(row[3].get_uint64());
  else if (row[3].is_int64() && row[3].get_int64() >= 0)
    p.replica_n = static_cast<std::uint32_t>(row[3].get_int64());
  p.is_default = row[4].is_bool() && row[4].get_bool();
  return p;
}

std::vector<models::RetentionPolicy> InfluxDB1xClient::list_retention_policies_v1(
    const std::string& database) const {
  QLOG_DEBUG("获取数据库 '{}' 的保留策略", database);
  InfluxQueryAnswer answer;
  try {
    answer = query_client_.send("SHOW RETENTION POLICIES ON " + quote_identifier(database));
  } catch (const InfluxQueryError& e) {
    QLOG_ERROR("获取保留策略失败: {}", e.what());
    throw InfluxDB1xError(fmt::format("获取保留策略失败: {}", e.what()), e.what());
  }
  QLOG_DEBUG("解析保留策略结果: {}", answer.body);
  if (!answer.json) {
    QLOG_ERROR("JSON 解析失败: {}", answer.json_error);
    throw InfluxDB1xError(fmt::format("解析保留策略响应失败: {}", answer.json_error),
                          answer.json_error);
  }
  std::vector<models::RetentionPolicy> policies;
  // Rows too short to be a policy are dropped, so the list can be shorter than the answer.
  walk_rows(*answer.json, [&](const boost::json::array& row) {
    if (auto p = retention_policy_from_row(row)) policies.push_back(std::move(*p));
  });
  QLOG_INFO("获取到 {} 个保留策略", policies.size());
  return policies;
}

// Takes the body text and parses it itself. Text that is not JSON gives an empty list, but an
// "error" in a statement result still throws InfluxDB1xError by way of first_texts.
std::vector<std::string> parse_tag_keys_response(std::string answer) {
  QLOG_DEBUG("解析标签键结果: {}", answer);
  std::string error;
  auto value = parse_json(answer, error);
  if (!value) {
    QLOG_DEBUG("JSON 解析失败: {}", error);
    return {};
  }
  return first_texts(*value);
}

std::vector<std::pair<std::string, std::optional<models::FieldType>>> parse_field_keys_response(
    std::string answer) {
  QLOG_DEBUG("解析字段键结果: {}", answer);
  std::string error;
  auto value = parse_json(answer, error);
  if (!value) {
    QLOG_DEBUG("JSON 解析失败: {}", error);
    return {};
  }
  std::vector<std::pair<std::string, std::optional<models::FieldType>>> out;
  walk_rows(*value, [&](const boost::json::array& row) {
    // A row needs a text name and a text type. A type that parse_field_type does not recognise
    // keeps its field in the list with no type; list_field_keys_v1 decides what to show for it.
    if (row.size() >= 2 && row[0].is_string() && row[1].is_string())
      out.emplace_back(std::string(row[0].get_string()),
                       models::parse_field_type(row[1].get_string()));
  });
  return out;
}

InfluxDB1xError field_info_error(const InfluxQueryError& error) {
  return InfluxDB1xError(fmt::format("获取字段信息失败: {}", error.what()), error.what());
}

InfluxDB1xError tag_info_error(const InfluxQueryError& error) {
  return InfluxDB1xError(fmt::format("获取标签信息失败: {}", error.what()), error.what());
}

std::vector<models::TagInfo> InfluxDB1xClient::list_tag_keys_v1(
    const std::string& database, const std::string& measurement) const {
  QLOG_DEBUG("获取数据库 '{}' 测量 '{}' 的标签键", database, measurement);
  InfluxQueryAnswer answer;
  try {
    answer = query_client_.send(fmt::format(
        "SHOW TAG KEYS ON {} FROM {}", quote_identifier(database), quote_identifier(measurement)));
  } catch (const InfluxQueryError& e) {
    QLOG_ERROR("获取标签键失败: {}", e.what());
    throw InfluxDB1xError(fmt::format("获取标签键失败: {}", e.what()), e.what());
  }
  std::vector<models::TagInfo> tags;
  for (auto& name : parse_tag_keys_response(std::move(answer.body)))
    tags.push_back({std::move(name), {}, 0});
  QLOG_INFO("获取到 {} 个标签键", tags.size());
  return tags;
}

std::vector<models::FieldInfo> InfluxDB1xClient::list_field_keys_v1(
    const std::string& database, const std::string& measurement) const {
  QLOG_DEBUG("获取字段键列表: 数据库='{}', 测量='{}'", database, measurement);
  InfluxQueryAnswer answer;
  try {
    answer =
        query_client_.send(fmt::format("SHOW FIELD KEYS ON {} FROM {}", quote_identifier(database),
                                       quote_identifier(measurement)));
  } catch (const InfluxQueryError& e) {
    throw field_info_error(e);
  }
  std::vector<models::FieldInfo> fields;
  std::unordered_set<std::string> seen;
  for (auto& [name, type] : parse_field_keys_response(std::move(answer.body))) {
    // A field can be listed once for each type it has been stored with. The first row wins: "v" as
    // float followed by "v" as integer gives one entry of type float. insert copies the name, so
    // it must come before the move below.
    if (!seen.insert(name).second) continue;
    // A field without a recognised type is listed as String, so it stays visible.
    fields.push_back({std::move(name), type.value_or(models::FieldType::String), std::nullopt});
  }
  return fields;
}

}  // namespace quorvanta::database
