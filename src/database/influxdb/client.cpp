/*
 * Turns calls on one connection into driver requests and shapes the answers into the model types.
 * A statement gets its language from its own text, goes out with the connection's query limit, and
 * comes back as per-statement results, written rows or plain rows, or leaves as answer lines. Key
 * listings branch on the driver's generation: 3 reads the table's description, the others send a
 * SHOW statement and pick names out of its rows. Bucket details go past the driver, over HTTP with
 * the connection's token. The methods change neither the configuration nor which driver is held.
 */
#include "database/influxdb/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/http_client.hpp"
#include "utils/logger.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kUnifiedClient);

namespace quorvanta::database {
namespace {

using Clock = std::chrono::steady_clock;
using influxdb::DriverError;
using influxdb::quote_identifier;

constexpr std::chrono::seconds kDefaultBucketTimeout{30};

// The language is set outright, so SHOW statements do not pass through choose_query_language. No
// timeout is copied from the connection here; the field keeps its DriverQuery default.
influxdb::DriverQuery metadata_query(std::string statement, const std::string& database) {
  influxdb::DriverQuery q;
  q.query = std::move(statement);
  q.database = database;
  q.language = influxdb::QueryLanguage::InfluxQL;
  return q;
}

// An absent key and a value that is not text both come back as "", the same as an empty text.
// Where that difference matters, optional_text gives nullopt for the first two and keeps the empty
// text.
std::string text_or_empty(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::string> optional_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// The connection's limit, or 30 s when it has none.
std::chrono::milliseconds bucket_timeout(std::uint64_t seconds) {
  // The return type counts milliseconds, so the seconds are multiplied by 1000 on conversion.
  // Capping them at 9223372036854775 first keeps that product, and the cast to a signed type,
  // within 64 bits for the largest configured value.
  constexpr std::uint64_t max_seconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (seconds == 0) return kDefaultBucketTimeout;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, max_seconds)));
}

}  // namespace

influxdb::QueryLanguage choose_query_language(std::string_view statement,
                                              bool driver_supports_sql) {
  // Trimming lets the SELECT test below look at the very start of the text, and upper-casing makes
  // the searches ignore case.
  const std::string upper = text::to_upper(text::trim_unicode(statement));
  // Flux is tested first, and one of the three marks is enough: from(bucket: "b") |> range(start:
  // -1h) has them all. "FROM(" needs the parenthesis directly after the word, so SELECT * FROM
  // (SELECT ...) with a space does not match it.
  if (text::contains(upper, "FROM(") || text::contains(upper, "RANGE(") ||
      text::contains(upper, "|>"))
    return influxdb::QueryLanguage::Flux;
  // Time grouping and FILL( keep a SELECT in InfluxQL even when the driver supports SQL. With
  // support, select * from cpu becomes SQL, while SELECT mean(v) FROM cpu GROUP BY time(1m) falls
  // through to InfluxQL, as SHOW statements do.
  if (upper.starts_with("SELECT") &&
      (text::contains(upper, "FROM") || text::contains(upper, "WHERE")) &&
      !text::contains(upper, "GROUP BY TIME") && !text::contains(upper, "FILL(") &&
      driver_supports_sql)
    return influxdb::QueryLanguage::SQL;
  return influxdb::QueryLanguage::InfluxQL;
}

std::string tag_keys_statement(std::string_view database, std::string_view measurement) {
  return fmt::format("SHOW TAG KEYS ON {} FROM {}", quote_identifier(database),
                     quote_identifier(measurement));
}

std::string field_keys_statement(std::string_view database, std::string_view measurement) {
  return fmt::format("SHOW FIELD KEYS ON {} FROM {}", quote_identifier(database),
                     quote_identifier(measurement));
}

std::vector<models::TagInfo> tag_infos_from_rows(const std::vector<models::Row>& rows) {
  std::vector<models::TagInfo> out;
  // The key name is the first cell; rows without a text there are skipped, so the result can be
  // shorter than the input. SHOW TAG KEYS yields names alone, hence the empty and zero members
  // beside them.
  for (const auto& row : rows)
    if (!row.empty() && row[0].is_string())
      out.push_back({std::string(row[0].get_string()), {}, 0});
  return out;
}

std::vector<models::FieldInfo> field_infos_from_rows(const std::vector<models::Row>& rows) {
  std::vector<models::FieldInfo> out;
  for (const auto& row : rows) {
    if (row.empty() || !row[0].is_string()) continue;
    // Float is the starting value, so a row holding only a name keeps it, and so does a type word
    // outside the three below. The comparison is case-sensitive: "Integer" also stays Float.
    models::FieldType type = models::FieldType::Float;
    if (row.size() > 1 && row[1].is_string()) {
      const std::string_view word = row[1].get_string();
      if (word == "integer")
        type = models::FieldType::Integer;
      else if (word == "string")
        type = models::FieldType::String;
      else if (word == "boolean")
        type = models::FieldType::Boolean;
    }
    out.push_back({std::string(row[0].get_string()), type, std::nullopt});
  }
  return out;
}

std::optional<models::BucketInfo> bucket_info_from_answer(const boost::json::value& answer) {
  const auto* top = answer.if_object();
  const auto* buckets = top ? top->if_contains("buckets") : nullptr;
  // Only a missing, mistyped or empty list gives nullopt, which fetch_bucket_details turns into
  // its failure. Elements after the first are not looked at.
  if (!buckets || !buckets->is_array() || buckets->get_array().empty()) return std::nullopt;

  // A first element that is not an object is read as this empty one, so the caller gets a
  // BucketInfo with empty texts, not nullopt. The conditional below binds a reference to either
  // object without copying.
  static const boost::json::object empty;
  const auto* first_object = buckets->get_array()[0].if_object();
  const boost::json::object& first = first_object ? *first_object : empty;
  models::BucketInfo info;
  info.id = text_or_empty(first, "id");
  info.name = text_or_empty(first, "name");
  info.org_id = text_or_empty(first, "orgID");
  info.org_name = text_or_empty(first, "org");
  // Only the first rule counts. Without a usable rule the retention period keeps the value
  // BucketInfo starts with.
  if (const auto* rules = first.if_contains("retentionRules");
      rules && rules->is_array() && !rules->get_array().empty()) {
    const auto* rule = rules->get_array()[0].if_object();
    const auto* every = rule ? rule->if_contains("everySeconds") : nullptr;
    // The JSON parser stores an integer as int64 when it fits and as uint64 above that. 3600 takes
    // this branch; 9223372036854775808 arrives as uint64, fails the range test below and leaves
    // the period untouched rather than wrapping to a negative one.
    if (every && every->is_int64())
      info.retention_period = every->get_int64();
    else if (every && every->is_uint64() &&
             every->get_uint64() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      info.retention_period = static_cast<std::int64_t>(every->get_uint64());
  }
  info.description = optional_text(first, "description");
  info.created_at = optional_text(first, "createdAt");
  info.updated_at = optional_text(first, "updatedAt");
  return info;
}

UnifiedInfluxDBClient::UnifiedInfluxDBClient(models::ConnectionConfig config,
                                             std::shared_ptr<influxdb::InfluxDBDriver> driver)
    : config_(std::move(config)), driver_(std::move(driver)) {}

// The statements and writes are the live client's own lines and log under its module.
models::QueryResult UnifiedInfluxDBClient::query(const std::string& statement,
                                                 const std::optional<std::string>& database,
                                                 std::optional<utils::Deadline> deadline,
                                                 models::RowForm rows,
                                                 models::AnswerLines* lines) const {
  // A statement can carry a password, so the log gets the masked text while the driver gets the
  // original.
  QV_LOG_AS(log_modules::kClient, Debug, "执行查询: {}", utils::mask_passwords(statement));
  const auto start = Clock::now();
  influxdb::DriverQuery query;
  query.timeout = config_.query_timeout;
  query.deadline = deadline;
  query.query = statement;
  query.database = database;
  query.language = choose_query_language(statement, driver_->capabilities().supports_sql);
  query.rows = rows;
  // The driver may send rows to these lines itself and reports that through answer.streamed. When
  // it does not, the lines are written from the finished result further down.
  query.lines = lines;
  influxdb::DriverQueryResult answer = driver_->query(query);
  // The driver's own figure wins when it has one; otherwise the time since start, which spans the
  // whole driver call, is reported. The log lines below use the local clock in both cases.
  const std::uint64_t execution_time = answer.execution_time.value_or(time::elapsed_ms(start));
  if (answer.streamed) {
    // The rows went to `lines`; the statements keep their errors.
    models::QueryResult result =
        models::build_statements_result(std::move(answer.statements), execution_time);
    // The rows have already left, so the count comes from the driver and not from the statements
    // built above.
    result.row_count = answer.row_count;
    QV_LOG_AS(log_modules::kClient, Info, "查询执行完成，耗时: {}ms，返回 {} 行",
              time::elapsed_ms(start), answer.row_count);
    // Returning here keeps a streamed answer from reaching write_result_lines and going out a
    // second time.
    return models::without_rows(std::move(result));
  }
  // Per-statement answers take precedence, then written rows, then plain ones. Only the chosen
  // branch is evaluated, so the columns are moved out once at most.
  models::QueryResult result =
      !answer.statements.empty()
          ? models::build_statements_result(std::move(answer.statements), execution_time)
      : answer.written ? models::build_written_result(std::move(answer.columns),
                                                      std::move(answer.written), execution_time)
                       : models::build_query_result(std::move(answer.columns),
                                                    std::move(answer.rows), execution_time);
  QV_LOG_AS(log_modules::kClient, Info, "查询执行完成，耗时: {}ms，返回 {} 行",
            time::elapsed_ms(start), result.row_count.value_or(0));
  // The caller wanted lines but the driver returned a whole answer. The lines are written while
  // the result still has its rows, and only then are the rows dropped.
  if (lines) {
    models::write_result_lines(result.results, *lines);
    return models::without_rows(std::move(result));
  }
  return result;
}

void UnifiedInfluxDBClient::write(const std::string& database, const std::string& lines,
                                  std::optional<utils::Deadline> deadline) const {
  // Only the database name is logged, not the data. The success line at the end is reached only if
  // the driver's write does not throw.
  QV_LOG_AS(log_modules::kClient, Debug, "写入 Line Protocol 数据到数据库: {}", database);
  influxdb::DriverWriteRequest request;
  request.database = database;
  request.deadline = deadline;
  driver_->write(lines, request);
  QV_LOG_AS(log_modules::kClient, Info, "Line Protocol 数据写入成功");
}

std::uint64_t UnifiedInfluxDBClient::test_connection() const {
  return driver_->test_connection();
}

std::vector<models::RetentionPolicy> UnifiedInfluxDBClient::list_retention_policies(
    const std::string& database) const {
  std::vector<models::RetentionPolicy> out;
  for (influxdb::DriverRetentionPolicy& p : driver_->list_retention_policies(database))
    out.push_back({std::move(p.name), std::move(p.duration), std::move(p.shard_group_duration),
                   p.replica_n, p.is_default});
  return out;
}

influxdb::MeasurementSchema UnifiedInfluxDBClient::describe_measurement(
    const std::string& database, const std::string& measurement) const {
  return driver_->describe_measurement(database, measurement);
}

void UnifiedInfluxDBClient::create_database(const std::string& name) const {
  driver_->create_database(name);
}

void UnifiedInfluxDBClient::drop_database(const std::string& name) const {
  driver_->drop_database(name);
}

std::vector<models::TagInfo> UnifiedInfluxDBClient::driver_tag_keys(
    const std::string& database, const std::string& measurement) const {
  QLOG_DEBUG("获取标签键: database={}, measurement={}", database, measurement);
  std::vector<models::TagInfo> tags;
  if (driver_->capabilities().generation == 3) {
    // 3.x SQL has no SHOW TAG KEYS: the table's description names its tags.
    for (auto& tag : driver_->describe_measurement(database, measurement).tags)
      tags.push_back({std::move(tag.name), {}, 0});
  } else {
    // The database is given twice: in the ON clause and as the request's own database. Driver
    // errors are not caught here and reach the caller.
    const auto result =
        driver_->query(metadata_query(tag_keys_statement(database, measurement), database));
    tags = tag_infos_from_rows(result.first_rows());
  }
  QLOG_INFO("获取到 {} 个标签键", tags.size());
  return tags;
}

std::vector<models::FieldInfo> UnifiedInfluxDBClient::driver_field_keys(
    const std::string& database, const std::string& measurement) const {
  QLOG_DEBUG("获取字段键: database={}, measurement={}", database, measurement);
  std::vector<models::FieldInfo> fields;
  // A generation 3 field without a type becomes String, whereas field_infos_from_rows gives Float
  // for a type it does not recognise.
  if (driver_->capabilities().generation == 3) {
    for (auto& field : driver_->describe_measurement(database, measurement).fields)
      fields.push_back({std::move(field.name), field.field_type.value_or(models::FieldType::String),
                        std::nullopt});
  } else {
    const auto result =
        driver_->query(metadata_query(field_keys_statement(database, measurement), database));
    fields = field_infos_from_rows(result.first_rows());
  }
  QLOG_INFO("获取到 {} 个字段键", fields.size());
  return fields;
}

std::vector<std::string> UnifiedInfluxDBClient::driver_list_databases(
    std::optional<utils::Deadline> deadline) const {
  QLOG_DEBUG("获取数据库列表");
  return driver_->list_databases(deadline);
}

std::vector<std::string> UnifiedInfluxDBClient::driver_list_measurements(
    const std::string& database) const {
  QLOG_DEBUG("获取测量列表: {}", database);
  return driver_->list_measurements(database);
}

// Looks the bucket up by name, reads the first match, and asks for the organisation's name only if
// the answer lacks it. Trouble in the first lookup ends the call; an HTTP error in the second
// costs only the name.
models::BucketInfo UnifiedInfluxDBClient::fetch_bucket_details(const std::string& bucket) const {
  QLOG_DEBUG("获取存储桶信息: {}", bucket);
  const std::string base = influxdb::influx_base_url(config_);
  const auto failure = [&] {
    return DriverError(fmt::format("无法获取存储桶 {} 的详细信息", bucket));
  };
  // This must precede the requests, since the lambda below dereferences v2_config for the token.
  if (!config_.v2_config) throw failure();

  // Created by the first request and reused for the organisation lookup. Because creation happens
  // inside get, an HttpError raised while building the client is caught by the same handlers as
  // one from sending.
  std::optional<utils::HttpClient> client;
  const auto get = [&](const std::string& url) {
    if (!client)
      client.emplace(utils::build_plain_http_client(bucket_timeout(config_.timeout),
                                                    database::connect_timeout_of(config_)));
    utils::HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Authorization",
                                 influxdb::token_authorization(config_.v2_config->api_token));
    return client->send(request);
  };
  utils::HttpResponse response;
  try {
    response = get(influxdb::api_url(base, influxdb::route::kV2Buckets, {{"name", bucket}}));
  } catch (const utils::HttpError&) {
    throw failure();
  }
  // An answer outside 200 to 299 ends here, so an error body is not parsed as a bucket list.
  if (response.status < 200 || response.status > 299) throw failure();
  boost::system::error_code ec;
  // The error-code overload reports malformed or empty bodies through ec, which keeps Boost's own
  // exception from replacing the DriverError.
  const boost::json::value answer = boost::json::parse(response.body, ec);
  if (ec) throw failure();
  auto info = bucket_info_from_answer(answer);
  if (!info) throw failure();
  if (info->org_name.empty()) {
    // A bucket names its organisation only by ID.
    try {
      // Passing get along reuses the same client, timeouts and token. An organisation that is not
      // found leaves the name empty, as a caught HttpError does.
      info->org_name = influxdb::organization_name(get, base, info->org_id).value_or("");
    } catch (const utils::HttpError& e) {
      QLOG_WARN("获取组织名称失败: {}", e.what());
    }
  }
  // The function returns a BucketInfo while info is an optional, so without the move its content
  // would be copied.
  return std::move(*info);
}

}  // namespace quorvanta::database
