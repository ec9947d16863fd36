/*
 * Runs SQL statements through one shared client that connects when first needed, and does writes,
 * database administration and the connection test as HTTP requests. Table listings and
 * descriptions build a statement, pass it through sql to query and read the rows by position;
 * query settles the database, and execute_flightsql_query picks how the client hands the rows
 * over. The database calls and the connection test go through send_api, which adds the token,
 * while write builds its own request. The client slot is the state that changes after
 * construction; a statement that follows close fills it again.
 */
#include "database/influxdb/v3_driver.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/detector.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::database::influxdb::v3_driver");

namespace quorvanta::database::influxdb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoRetentionPolicies = "InfluxDB 3.x 不支持传统的保留策略";

[[noreturn]] void fail(std::string message) {
  throw DriverError(std::move(message));
}

// The names of rows that start with a text.
std::vector<std::string> first_texts(const std::vector<models::Row>& rows) {
  // Rows whose first cell is null or a number are skipped, so the list can be shorter than the
  // rows; order and duplicates stay.
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (!row.empty() && row.front().is_string()) out.emplace_back(row.front().get_string());
  return out;
}

// The database a statement runs in when the request names none: the connection's bucket or
// database, as the server needs one for every statement.
std::optional<std::string> default_database(const models::ConnectionConfig& config) {
  // The bucket wins, and an empty text counts as unset: bucket "" with database "metrics" gives
  // "metrics". With neither set the result is nullopt, and test_connection then skips its
  // statement.
  if (config.v2_config && config.v2_config->bucket && !config.v2_config->bucket->empty())
    return config.v2_config->bucket;
  if (config.database && !config.database->empty()) return config.database;
  return std::nullopt;
}

}  // namespace

std::string sql_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (const char c : name) {
    // A quote is written twice, so a"b becomes "a""b". The reserve covers just the two outer
    // quotes; doubled ones may grow the buffer.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string sql_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    // The text it's becomes 'it''s'; without the doubling the quote would end the literal and the
    // rest of a table name would be read as SQL. Backslashes pass unchanged.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// table_name has to stay the first column, since list_measurements takes the first cell of each
// row. The filter keeps out tables of other schemas, such as information_schema itself.
std::string v3_list_tables_statement() {
  return "SELECT table_name FROM information_schema.tables WHERE table_schema = 'iox'";
}

// describe_measurement reads cell 0 as the name and cell 1 as the type, so further columns belong
// at the end. The sort order carries over into the tags and fields of the schema. The table is
// compared as a text value, hence a literal and not an identifier.
std::string v3_describe_statement(std::string_view table) {
  return fmt::format(
      "SELECT column_name, data_type, ordinal_position FROM information_schema.columns "
      "WHERE table_schema = 'iox' AND table_name = {} ORDER BY ordinal_position",
      sql_string_literal(table));
}

// Prefixes are tested because these types carry parameters: "Dictionary(Int32, Utf8)" is a tag,
// "Timestamp(Nanosecond, None)" the time. A type this code does not know becomes a field and so
// still shows up in a description.
V3ColumnRole v3_column_role(std::string_view data_type) {
  if (data_type.starts_with("Dictionary(")) return V3ColumnRole::Tag;
  if (data_type.starts_with("Timestamp(")) return V3ColumnRole::Time;
  return V3ColumnRole::Field;
}

// Whole names are compared, so "Decimal128(10, 2)" gives nullopt; such a column is still listed as
// a field, without a type.
std::optional<models::FieldType> v3_field_type(std::string_view data_type) {
  if (data_type == "Float64" || data_type == "Float32") return models::FieldType::Float;
  for (const std::string_view integer :
       {"Int64", "UInt64", "Int32", "UInt32", "Int16", "UInt16", "Int8", "UInt8"})
    if (data_type == integer) return models::FieldType::Integer;
  if (data_type == "Boolean") return models::FieldType::Boolean;
  if (data_type == "Utf8" || data_type == "LargeUtf8" || data_type == "Utf8View")
    return models::FieldType::String;
  return std::nullopt;
}

std::shared_ptr<InfluxDBV3Driver> make_v3_driver(models::ConnectionConfig config,
                                                 FlightConnector connector, bool flight) {
  // Checked before config is moved; the constructor itself accepts a missing v2_config and leaves
  // the token empty.
  if (!config.v2_config) fail("缺少 InfluxDB 3.x 配置");
  return std::make_shared<InfluxDBV3Driver>(std::move(config), std::move(connector), flight);
}

// base_url_ and token_ are read from config_, as the parameter is already moved from. This holds
// because config_ is declared ahead of them and members are initialised in declaration order.
InfluxDBV3Driver::InfluxDBV3Driver(models::ConnectionConfig config, FlightConnector connector,
                                   bool flight)
    : config_(std::move(config)),
      capabilities_(v3_capabilities()),
      base_url_(influx_base_url(config_)),
      token_(config_.v2_config ? config_.v2_config->api_token : std::string()),
      connector_(std::move(connector)) {
  capabilities_.supports_flight_sql = flight;
  if (flight) {
    QLOG_INFO("创建 InfluxDB 3.x FlightSQL 驱动: {}", base_url_);
  } else {
    QLOG_INFO("创建 InfluxDB 3.x HTTP SQL 驱动: {}", base_url_);
  }
}

std::shared_ptr<FlightStatementClient> InfluxDBV3Driver::get_flight_client() {
  // Held across the connect: statements that start together on a new driver connect once.
  utils::LockGuard lock(slot_mutex_);
  if (!slot_) {
    QLOG_DEBUG("创建 FlightSQL 客户端连接");
    // If the connector throws, slot_ stays empty, the guard frees the mutex and the next statement
    // tries again.
    slot_ = connector_(config_);
    QLOG_INFO("FlightSQL 客户端连接成功");
  }
  // The caller gets its own reference, so close cannot destroy a client in the middle of a
  // statement.
  return slot_;
}

const DriverCapabilities& InfluxDBV3Driver::capabilities() const {
  return capabilities_;
}

DriverQueryResult InfluxDBV3Driver::query(const DriverQuery& query) {
  QLOG_DEBUG("执行查询: {}", utils::mask_passwords(query.query));
  const auto start = Clock::now();
  switch (query.language) {
    case QueryLanguage::SQL:
      break;
    // InfluxQL text goes on unchanged through the same call as SQL; whether it runs is up to the
    // server.
    case QueryLanguage::InfluxQL:
      QLOG_WARN("InfluxQL 通过 FlightSQL 的支持可能因版本而异");
      break;
    case QueryLanguage::Flux:
      fail("InfluxDB 3.x 不支持 Flux 查询语言");
  }
  // Only an absent database falls back to the connection's; one that is present but empty is
  // passed on as it is.
  DriverQueryResult result = execute_flightsql_query(
      query.query, query.database ? query.database : default_database(config_), query.rows,
      query.lines);
  // A streamed answer has given its rows to lines, so the client's count must stand: counting
  // result.rows would turn 5000 streamed rows into 0. Written rows carry their own count for the
  // same reason.
  if (!result.streamed)
    result.row_count = result.written ? result.written->rows : result.rows.size();
  result.execution_time = time::elapsed_ms(start);
  QLOG_INFO("查询执行完成，耗时: {}ms，返回 {} 行", *result.execution_time, result.row_count);
  return result;
}

DriverQueryResult InfluxDBV3Driver::execute_flightsql_query(
    const std::string& statement, const std::optional<std::string>& database, models::RowForm rows,
    models::AnswerLines* lines) {
  QLOG_DEBUG("执行 SQL 查询: {}", utils::mask_passwords(statement));
  // lines takes precedence, and the row form is then not looked at. A client that cannot stream
  // returns its whole answer, which is why query tests result.streamed and not lines.
  if (lines) return get_flight_client()->run_into(statement, database, *lines);
  if (rows == models::RowForm::Written)
    return get_flight_client()->run_in_form(statement, database, rows);
  return get_flight_client()->run(statement, database);
}

// Goes through query so that the driver's own statements get the same default database, timing and
// row count.
DriverQueryResult InfluxDBV3Driver::sql(std::string statement,
                                        std::optional<std::string> database) {
  DriverQuery q;
  q.query = std::move(statement);
  q.database = std::move(database);
  q.language = QueryLanguage::SQL;
  return query(q);
}

void InfluxDBV3Driver::write(const std::string& line_protocol, const DriverWriteRequest& request) {
  QLOG_DEBUG("通过 HTTP API 写入数据");
  std::optional<utils::HttpClient> client;
  try {
    // Through the connection's proxy, with its time limits and certificate setting.
    client.emplace(database::build_http_client(config_));
  } catch (const utils::HttpError& e) {
    fail(e.what());
  }
  utils::HttpRequest http;
  http.method = "POST";
  // Real 3.x servers take line protocol on the 2.x write route, with the database as bucket;
  // the precision is named because a 3.x server would otherwise guess it from the digits.
  http.url =
      api_url(base_url_, route::kV2Write, {{"bucket", request.database}, {"precision", "ns"}});
  http.headers.emplace_back("Authorization", bearer_authorization(token_));
  http.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  http.body = line_protocol;
  http.deadline = request.deadline;
  utils::HttpResponse response;
  try {
    response = client->send(http);
  } catch (const utils::HttpError& e) {
    // Nesting keeps the HttpError reachable through std::rethrow_if_nested; a plain DriverError
    // would carry only its text.
    std::throw_with_nested(DriverError(fmt::format("写入请求失败: {}", e.what())));
  }
  if (response.ok()) {
    QLOG_INFO("数据写入成功");
    return;
  }
  fail(fmt::format("写入失败 ({}): {}", utils::http_status_text(response.status),
                   lossy_utf8(response.body)));
}

// request is a copy, so the header added here does not reach the caller's object: test_connection
// can send one request twice without piling up two Authorization headers. The client is built
// inside the same try, so a failure to build it also gets the prefix.
utils::HttpResponse InfluxDBV3Driver::send_api(utils::HttpRequest request,
                                               std::string_view what) const {
  if (const auto authorization = v3_authorization(config_))
    request.headers.emplace_back("Authorization", *authorization);
  try {
    return database::build_http_client(config_).send(request);
  } catch (const utils::HttpError& e) {
    std::throw_with_nested(DriverError(fmt::format("{}: {}", what, e.what())));
  }
}

namespace {

// A body that is not JSON counts as no list, so an HTML page served with 200 fails the test with
// the same message as JSON of another shape.
bool database_list(std::string_view body) {
  try {
    return is_v3_database_list(json::parse_value(body));
  } catch (const json::JsonError&) {
    return false;
  }
}

// For 401 and 403 the message points to the token and leaves the body out; for other statuses the
// body is appended, as it may name the cause.
[[noreturn]] void fail_with_answer(std::string_view what, const utils::HttpResponse& response) {
  if (response.status == 401 || response.status == 403)
    fail(fmt::format("{}: 认证失败，请检查 API Token ({})", what,
                     utils::http_status_text(response.status)));
  fail(fmt::format("{} ({}): {}", what, utils::http_status_text(response.status),
                   lossy_utf8(response.body)));
}

}  // namespace

DriverHealth InfluxDBV3Driver::health() {
  return check_influxdb_health(config_, capabilities());
}

std::uint64_t InfluxDBV3Driver::test_connection() {
  const auto start = Clock::now();
  // The database list needs no database and proves the token; a server without the route
  // answers its ping.
  constexpr std::string_view kWhat = "InfluxDB 3.x 连接测试失败";
  utils::HttpRequest request;
  request.url = api_url(base_url_, route::kV3Databases, {{"format", "json"}});
  utils::HttpResponse response = send_api(request, kWhat);
  // Only a 404 is read as a missing route and leads on to the ping; a 401 or 500 from the list
  // fails at once.
  if (response.status == 404) {
    request.url = base_url_ + std::string(route::kPing);
    response = send_api(request, kWhat);
    if (response.status == 404)
      fail(fmt::format("{}: 不是 InfluxDB 3.x 服务: {} 与 {} 都答 {}", kWhat, route::kV3Databases,
                       route::kPing, utils::http_status_text(response.status)));
    if (!response.ok()) fail_with_answer(kWhat, response);
    // Any web server answers a GET with 200; a 3.x ping names its version.
    const std::optional<std::string> version =
        is_influxdb_ping(response) ? answered_version(response) : std::nullopt;
    // A version of another major is named in the message, while an answer without one falls to the
    // next check; passing both means major 3.
    if (version && version_major(*version) != 3u)
      fail(fmt::format("{}: 服务器是 InfluxDB {}，不是 3.x", kWhat, *version));
    if (!version)
      fail(fmt::format("{}: 不是 InfluxDB 3.x 服务: {} 的应答 ({}) 没有 3.x 的版本", kWhat,
                       route::kPing, utils::http_status_text(response.status)));
  } else if (!response.ok()) {
    fail_with_answer(kWhat, response);
  } else if (!database_list(response.body)) {
    fail(fmt::format("{}: 不是 InfluxDB 3.x 服务: {} 的应答 ({}) 不是数据库列表", kWhat,
                     route::kV3Databases, utils::http_status_text(response.status)));
  }
  // With a database to run in, a statement proves the statement path too.
  if (default_database(config_)) sql("SELECT 1", std::nullopt);
  // The figure spans the whole test: the list, the ping if one was sent, and the statement with
  // any connect it caused.
  const std::uint64_t latency = time::elapsed_ms(start);
  QLOG_INFO("连接测试成功，延迟: {}ms", latency);
  return latency;
}

void InfluxDBV3Driver::close() {
  std::shared_ptr<FlightStatementClient> taken;
  {
    utils::LockGuard lock(slot_mutex_);
    // The client is moved out under the lock but released after it, when taken leaves scope, so a
    // slow teardown does not hold up threads waiting for the slot.
    taken = std::move(slot_);
    slot_.reset();
  }
  if (taken) QLOG_INFO("InfluxDB 3.x FlightSQL 驱动已关闭");
}

std::vector<std::string> InfluxDBV3Driver::list_databases(std::optional<utils::Deadline> deadline) {
  QLOG_DEBUG("获取数据库列表");
  constexpr std::string_view kWhat = "获取数据库列表失败";
  utils::HttpRequest request;
  request.url = api_url(base_url_, route::kV3Databases, {{"format", "json"}});
  request.deadline = deadline;
  const utils::HttpResponse response = send_api(request, kWhat);
  if (!response.ok()) fail_with_answer(kWhat, response);
  boost::json::value answer;
  try {
    answer = json::parse_value(response.body);
  } catch (const json::JsonError& e) {
    fail(fmt::format("{}: 应答不是 JSON: {}", kWhat, e.what()));
  }
  // Valid JSON of another shape is refused here, so v3_database_names sees only answers that
  // passed this test.
  if (!is_v3_database_list(answer))
    fail(fmt::format("{}: {} 的应答不是数据库列表", kWhat, route::kV3Databases));
  return v3_database_names(answer);
}

std::vector<std::string> InfluxDBV3Driver::list_measurements(const std::string& database) {
  QLOG_DEBUG("获取表列表: {}", database);
  return first_texts(sql(v3_list_tables_statement(), database).rows);
}

MeasurementSchema InfluxDBV3Driver::describe_measurement(const std::string& database,
                                                         const std::string& measurement) {
  QLOG_DEBUG("描述表: {}.{}", database, measurement);
  const DriverQueryResult result = sql(v3_describe_statement(measurement), database);
  MeasurementSchema schema;
  schema.name = measurement;
  for (const auto& row : result.rows) {
    // A short row or one without a text name is dropped, but a name whose type is not text is
    // kept: "unknown" makes it a field without a type. No rows at all give a schema with just its
    // name.
    if (row.size() < 2 || !row[0].is_string()) continue;
    std::string name(row[0].get_string());
    const std::string_view type =
        row[1].is_string() ? std::string_view(row[1].get_string()) : std::string_view("unknown");
    switch (v3_column_role(type)) {
      case V3ColumnRole::Tag:
        schema.tags.push_back({std::move(name), {}});
        break;
      // The time column appears in neither the tags nor the fields.
      case V3ColumnRole::Time:
        break;
      case V3ColumnRole::Field:
        schema.fields.push_back({std::move(name), v3_field_type(type)});
        break;
    }
  }
  return schema;
}

void InfluxDBV3Driver::create_database(const std::string& name) {
  QLOG_DEBUG("创建数据库: {}", name);
  constexpr std::string_view kWhat = "创建数据库失败";
  utils::HttpRequest request;
  request.method = "POST";
  request.url = api_url(base_url_, route::kV3Databases);
  request.headers.emplace_back("Content-Type", "application/json");
  // A name holding a double quote would break JSON pasted together by hand; metrics gives
  // {"db":"metrics"}.
  json::Writer body;
  body.begin_object();
  body.key("db");
  body.string(name);
  body.end_object();
  request.body = std::move(body).str();
  const utils::HttpResponse response = send_api(request, kWhat);
  if (!response.ok()) fail_with_answer(kWhat, response);
  QLOG_INFO("数据库创建成功: {}", name);
}

// Unlike in create_database, the name travels as the query parameter db, so the request has no
// body and no Content-Type.
void InfluxDBV3Driver::drop_database(const std::string& name) {
  QLOG_DEBUG("删除数据库: {}", name);
  constexpr std::string_view kWhat = "删除数据库失败";
  utils::HttpRequest request;
  request.method = "DELETE";
  request.url = api_url(base_url_, route::kV3Databases, {{"db", name}});
  const utils::HttpResponse response = send_api(request, kWhat);
  if (!response.ok()) fail_with_answer(kWhat, response);
  QLOG_INFO("数据库删除成功: {}", name);
}

// Listing answers with an empty list and a warning, where creating and dropping throw, so a caller
// that only lists can carry on.
std::vector<DriverRetentionPolicy> InfluxDBV3Driver::list_retention_policies(const std::string&) {
  QLOG_WARN("{}", kNoRetentionPolicies);
  return {};
}

void InfluxDBV3Driver::create_retention_policy(const std::string&, const RetentionPolicySpec&) {
  fail(std::string(kNoRetentionPolicies));
}

void InfluxDBV3Driver::drop_retention_policy(const std::string&, const std::string&) {
  fail(std::string(kNoRetentionPolicies));
}

}  // namespace quorvanta::database::influxdb
