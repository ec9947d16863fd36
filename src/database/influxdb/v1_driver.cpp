/*
 * Runs InfluxQL over the HTTP interface of InfluxDB 1.x. A statement becomes a GET address, its
 * answer is read by a V1AnswerReader while it arrives, and the result is returned whole or, when
 * the query carries lines, handed over chunk by chunk through ChunkedAnswer. Listings, schema
 * reads and administration build a statement and go down the same path, while line protocol is
 * posted to "/write". Transport, status and parse failures of these requests leave as DriverError.
 * Requests go through a client without the configured proxy, except the health probe, which builds
 * its own.
 */
#include "database/influxdb/v1_driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/v1_result.hpp"
#include "models/database_error.hpp"
#include "models/field_type.hpp"
#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::database::influxdb::v1_driver");

namespace quorvanta::database::influxdb {
namespace {

using Clock = std::chrono::steady_clock;

// The length of the duration unit at the start of the text, 0 when there is none.
std::size_t unit_length(std::string_view text) {
  // The two-byte units must be tried first: in "10ms" a match of "m" alone would leave "s" without
  // digits and refuse the duration. The micro sign is two bytes in UTF-8, hence the same length.
  if (text.starts_with("ns") || text.starts_with("ms") || text.starts_with("\xC2\xB5")) return 2;
  if (!text.empty() && std::string_view("usmhdw").find(text.front()) != std::string_view::npos)
    return 1;
  return 0;
}

[[noreturn]] void fail(std::string message) {
  throw DriverError(std::move(message));
}

// Inside the handler of a transport failure: the failure stays reachable under the error, so
// that its kind can be told without reading the text.
[[noreturn]] void fail_over_transport(std::string message) {
  std::throw_with_nested(DriverError(std::move(message)));
}

// The rows of one chunk that influxd sends at most, in an answer asked for in chunks.
constexpr std::string_view kChunkRows = "10000";

// An answer asked for in chunks (chunked=true): one JSON object a line, each the result of one
// statement or part of it, read one chunk at a time through a V1AnswerReader of its own (so
// every cell is read as the whole answer reads it) and handed to the lines as it ends. A
// series split over chunks is one series line with the values lines of every part. The one
// error of an answer of one statement fails it as the whole answer's reader does; it is held
// back until the answer shows it is not alone.
class ChunkedAnswer {
 public:
  explicit ChunkedAnswer(models::AnswerLines& lines) : lines_(lines) {}

  // Pieces end wherever the transfer cuts them, not at chunk ends. A raw line feed cannot stand
  // inside a JSON string, so each one found ends a chunk; the text after the last one stays in the
  // open reader until a later piece or finish() completes it.
  void write(std::string_view piece) {
    for (;;) {
      const std::size_t end = piece.find('\n');
      if (end == std::string_view::npos) return feed(piece);
      feed(piece.substr(0, end));
      end_chunk();
      piece.remove_prefix(end + 1);
    }
  }

  // The statements with their errors, and the rows handed over.
  DriverQueryResult finish() {
    // The last chunk may come without a closing line feed, and is then still open here.
    if (reader_) end_chunk();
    // Only now is it known that the answer had a single statement, so its error can fail the whole
    // query. With more statements the error belongs to one of them and goes out as an error line.
    if (held_ && statements_.size() == 1) throw models::DatabaseError::query(held_->second);
    release_held();
    DriverQueryResult result;
    result.statements = std::move(statements_);
    result.row_count = rows_;
    result.streamed = true;
    return result;
  }

 private:
  void feed(std::string_view part) {
    if (!reader_) {
      // White space between chunks starts none.
      if (part.find_first_not_of(" \t\r") == std::string_view::npos) return;
      reader_ = std::make_unique<V1AnswerReader>(V1Reading::Driver, 0, models::RowForm::Written);
    }
    reader_->write(part);
  }

  // Writes the held error at most once. It is called before anything later is written, so the
  // lines keep the order of the answer.
  void release_held() {
    if (!held_) return;
    lines_.error(held_->first, held_->second);
    held_.reset();
  }

  // Ends one chunk: its items are matched to the statements seen so far, their rows go to the
  // lines, and the open flags tell the next chunk what it may continue. Only errors are kept in
  // statements_, never rows, so memory does not grow with the row count.
  void end_chunk() {
    // Taking the reader out first leaves reader_ empty, so the next chunk starts a fresh one.
    const std::unique_ptr<V1AnswerReader> reader = std::move(reader_);
    std::vector<models::QueryResultItem> items;
    try {
      items = reader->finish();
    } catch (const models::DatabaseError& e) {
      // A chunk of one statement that failed: the reader takes it for a whole answer of one.
      const std::vector<V1StatementMarks> read = reader->marks();
      // Only a lone statement with an error of its own is turned back into an item; a failure of
      // any other kind concerns the answer itself and goes on to the caller.
      if (read.size() != 1 || !read[0].error) throw;
      items.emplace_back().error = e.text();
    }
    const std::vector<V1StatementMarks> marks = reader->marks();
    for (std::size_t i = 0; i < items.size(); ++i) {
      models::QueryResultItem& item = items[i];
      const V1StatementMarks mark = i < marks.size() ? marks[i] : V1StatementMarks{};
      // Without an id from the server the place is inferred. With two statements seen, an open
      // last one gives 1, which continues it, and a closed one gives 2, which starts the next.
      const std::size_t id = mark.id
                                 ? static_cast<std::size_t>(*mark.id)
                                 : (statements_.empty() ? 0 : statements_.size() - (open_ ? 1 : 0));
      const bool same = !statements_.empty() && id + 1 == statements_.size();
      // Grows only. An id that skips ahead leaves empty statements between, so an index in
      // statements_ is always the statement's id.
      if (statements_.size() < id + 1) statements_.resize(id + 1);
      if (item.series) {
        // A series shows that the held error is not the whole answer, and its line has to come
        // before the series.
        release_held();
        for (std::size_t j = 0; j < item.series->size(); ++j) {
          const models::Series& series = (*item.series)[j];
          // The first series of a chunk goes on with the last one of the chunk before.
          const bool goes_on = j == 0 && same && series_open_ && series.name == last_name_ &&
                               series.tags == last_tags_;
          if (!goes_on) lines_.series(id, series);
          if (series.written && series.written->rows > 0) {
            lines_.values(series.written->text, series.written->rows);
            rows_ += series.written->rows;
          }
          last_name_ = series.name;
          last_tags_ = series.tags;
        }
        series_open_ = mark.last_series_partial;
      } else if (!same) {
        // A new statement without series ends the run, so that a later chunk cannot be joined to a
        // series of the statement before.
        series_open_ = false;
      }
      if (item.error) {
        // The result keeps the first error of a statement, while the lines get each one: the
        // earlier held error is written out before the new one takes its place.
        if (!statements_[id].error) statements_[id].error = item.error;
        release_held();
        held_.emplace(id, *item.error);
      }
      open_ = mark.partial;
    }
  }

  models::AnswerLines& lines_;
  std::unique_ptr<V1AnswerReader> reader_;
  std::vector<models::QueryResultItem> statements_;
  std::uint64_t rows_ = 0;
  bool open_ = false;         // the last statement goes on in the next chunk
  bool series_open_ = false;  // and so does its last series
  std::string last_name_;
  std::optional<std::map<std::string, std::string>> last_tags_;
  // A statement error not written yet: the one error of the answer so far.
  std::optional<std::pair<std::size_t, std::string>> held_;
};

}  // namespace

// Gives a double-quoted InfluxQL name with quotes and backslashes escaped: cpu"x becomes "cpu\"x".
// Without this a quote in a name would end it early and the rest would be read as part of the
// statement.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    // The InfluxQL scanner ends a quoted name at a raw line feed; it reads the escape \n as one.
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Accepts INF in any case, or one or more pairs of digits and unit with nothing between them.
// "1h30m" is read as 1, h, 30, m and passes; "30" lacks a unit, "h" lacks digits, and both fail,
// as does the empty text. The size of the number is not judged.
bool is_influxql_duration(std::string_view text) {
  if (text::iequals_ascii(text, "INF")) return true;
  if (text.empty()) return false;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return false;
    text.remove_prefix(digits);
    const std::size_t unit = unit_length(text);
    if (unit == 0) return false;
    text.remove_prefix(unit);
  }
  return true;
}

// Valid text is copied as it is; otherwise each byte that starts no valid sequence becomes U+FFFD.
// The bytes 41 FF 42 give "A", the replacement character and "B". Server bodies pass through here
// before they enter an error message.
std::string lossy_utf8(std::string_view body) {
  if (text::is_valid_utf8(body)) return std::string(body);
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const auto b = static_cast<unsigned char>(body[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot lead, such as
    // a continuation byte.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    // The length alone proves nothing, so the bound is checked and then the sequence itself. On
    // failure only one byte is skipped, so a valid character right after a broken one is kept.
    if (len != 0 && i + len <= body.size() && text::is_valid_utf8(body.substr(i, len))) {
      out.append(body.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string build_create_retention_policy(std::string_view database,
                                          const RetentionPolicySpec& spec) {
  // Durations go into the statement unquoted, so text that is not a duration must be refused
  // before the statement is built.
  if (!is_influxql_duration(spec.duration))
    fail(fmt::format("保留策略时长无效: {}（应为 INF 或 InfluxQL 时长，如 30d、1h30m）",
                     text::debug_quote(spec.duration)));
  if (spec.shard_duration && !is_influxql_duration(*spec.shard_duration))
    fail(fmt::format("分片组时长无效: {}（应为 InfluxQL 时长，如 1h、7d）",
                     text::debug_quote(*spec.shard_duration)));
  if (spec.replication && *spec.replication == 0) fail("副本数无效: 必须是正整数");

  // With the name "week", the database "metrics", the duration "7d" and no replication this gives
  // CREATE RETENTION POLICY "week" ON "metrics" DURATION 7d REPLICATION 1. The optional clauses
  // must follow in this order, SHARD DURATION before DEFAULT.
  std::string statement = fmt::format("CREATE RETENTION POLICY {} ON {} DURATION {} REPLICATION {}",
                                      quote_identifier(spec.name), quote_identifier(database),
                                      spec.duration, spec.replication.value_or(1));
  if (spec.shard_duration) statement += fmt::format(" SHARD DURATION {}", *spec.shard_duration);
  if (spec.is_default) statement += " DEFAULT";
  return statement;
}

// Reads the cells by position: name, duration, shard group duration, replica count, default flag.
// A row that is too short or has a cell of the wrong type among the first four is left out rather
// than failing the list.
std::vector<DriverRetentionPolicy> map_retention_policy_rows(const std::vector<models::Row>& rows) {
  std::vector<DriverRetentionPolicy> out;
  for (const auto& row : rows) {
    if (row.size() < 5 || !row[0].is_string() || !row[1].is_string() || !row[2].is_string())
      continue;
    std::uint64_t replicas = 0;
    // The JSON reader may hold a whole number as signed or unsigned, so both are accepted; a
    // negative count drops the row.
    if (row[3].is_uint64())
      replicas = row[3].get_uint64();
    else if (row[3].is_int64() && row[3].get_int64() >= 0)
      replicas = static_cast<std::uint64_t>(row[3].get_int64());
    else
      continue;
    DriverRetentionPolicy p;
    p.name = row[0].get_string();
    p.duration = row[1].get_string();
    p.shard_group_duration = row[2].get_string();
    p.replica_n = static_cast<std::uint32_t>(replicas);
    // A flag that is not a boolean counts as not default.
    p.is_default = row[4].is_bool() && row[4].get_bool();
    out.push_back(std::move(p));
  }
  return out;
}

// The proxy is removed from a copy, so the caller's configuration keeps it and health() can still
// use it.
utils::HttpClient build_v1_driver_http_client(const models::ConnectionConfig& config) {
  models::ConnectionConfig without_proxy = config;
  without_proxy.proxy_config.reset();
  return database::build_http_client(without_proxy);
}

// The base URL is computed from the member config_, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so config_ must stay declared before
// base_url_.
InfluxDBV1Driver::InfluxDBV1Driver(models::ConnectionConfig config, utils::HttpClient client)
    : config_(std::move(config)), base_url_(influx_base_url(config_)), client_(std::move(client)) {}

std::shared_ptr<InfluxDBV1Driver> make_v1_driver(models::ConnectionConfig config) {
  // The client is built while config is still whole; the next line moves it away.
  utils::HttpClient client = build_v1_driver_http_client(config);
  return std::make_shared<InfluxDBV1Driver>(std::move(config), std::move(client));
}

std::string InfluxDBV1Driver::build_query_url(std::string_view statement,
                                              const std::optional<std::string>& database) const {
  return build_v1_query_url(base_url_, statement, database);
}

// The common start of the driver's requests: a GET with basic authentication when both user name
// and password are configured. With only one of them the request carries no credentials. write()
// changes the method afterwards.
utils::HttpRequest InfluxDBV1Driver::build_request(std::string url) const {
  utils::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  if (config_.username && config_.password)
    request.basic_auth.emplace(*config_.username, *config_.password);
  return request;
}

const DriverCapabilities& InfluxDBV1Driver::capabilities() const {
  return v1_capabilities();
}

// Runs one InfluxQL text and returns its statements with row count and time. When the query
// carries lines, stream() takes over and the rows go there instead of into the result. The log
// line masks passwords, because a statement may set one.
DriverQueryResult InfluxDBV1Driver::query(const DriverQuery& query) {
  QLOG_DEBUG("执行查询: {}", utils::mask_passwords(query.query));
  if (query.language != QueryLanguage::InfluxQL) fail("InfluxDB 1.x 只支持 InfluxQL 查询语言");

  const auto start = Clock::now();
  std::string url = statement_url(query.query, query.database);
  if (query.lines) return stream(query, std::move(url), start);
  V1AnswerReader reader(V1Reading::Driver, 0, query.rows);
  DriverQueryResult result;
  result.statements = read_answer(std::move(url), query.deadline, reader);
  const std::uint64_t execution_time = time::elapsed_ms(start);
  result.row_count = models::count_series_rows(result.statements);
  result.execution_time = execution_time;
  QLOG_INFO("查询执行完成，耗时: {}ms，返回 {} 行", execution_time, result.row_count);
  return result;
}

// With "metrics" and the policy "week" configured, a statement on "metrics" gets "&rp=week"; one
// on another database, or on none, gets nothing added.
std::string InfluxDBV1Driver::statement_url(std::string_view statement,
                                            const std::optional<std::string>& database) const {
  std::string url = build_query_url(statement, database);
  // The connection's retention policy belongs to its own database: a statement run there reads
  // measurements it does not qualify from that policy, as the server's `rp` parameter says.
  if (config_.retention_policy && !config_.retention_policy->empty() && database &&
      config_.database && *database == *config_.database)
    url += "&rp=" + encode_query_value(*config_.retention_policy);
  return url;
}

// Sends the statement and returns what the reader made of the answer. The reader belongs to the
// caller, who may set it up beforehand and take more from it afterwards, as first_texts does.
std::vector<models::QueryResultItem> InfluxDBV1Driver::read_answer(
    std::string url, std::optional<utils::Deadline> deadline, V1AnswerReader& reader) {
  utils::HttpRequest request = build_request(std::move(url));
  request.deadline = deadline;
  // The answer is read as it arrives, while the server still writes the rest.
  request.on_body = [&reader](std::string_view piece) {
    reader.write(piece);
    return true;
  };
  // A refusal's body is not an answer to parse: it has to stay in response.body, which the failure
  // message below quotes.
  request.on_body_success_only = true;
  utils::HttpResponse response;
  try {
    response = client_.send(request);
  } catch (const utils::HttpError& e) {
    fail_over_transport(fmt::format("查询请求失败: {}", e.what()));
  }
  if (response.status < 200 || response.status > 299)
    fail(fmt::format("查询失败 ({}): {}", utils::http_status_text(response.status),
                     lossy_utf8(response.body)));
  try {
    return reader.finish();
  } catch (const json::JsonError& e) {
    fail(fmt::format("解析响应失败: {}", e.what()));
  } catch (const models::DatabaseError& e) {
    fail(fmt::format("解析查询结果失败: {}", e.what()));
  }
}

// The streaming counterpart of read_answer. Rows may already have reached the lines when a later
// chunk, the transfer or the statement fails, so a throw from here does not mean that nothing was
// handed over.
DriverQueryResult InfluxDBV1Driver::stream(const DriverQuery& query, std::string url,
                                           std::chrono::steady_clock::time_point start) {
  url += "&chunked=true&chunk_size=";
  url += kChunkRows;
  utils::HttpRequest request = build_request(std::move(url));
  request.deadline = query.deadline;
  ChunkedAnswer answer(*query.lines);
  // What the lines or the reader threw, passed on as it is rather than as a transfer failure.
  std::exception_ptr failure;
  request.on_body = [&answer, &failure](std::string_view piece) {
    try {
      answer.write(piece);
      return true;
    } catch (...) {
      // The exception is stored instead of crossing the HTTP client, and returning false asks that
      // client to stop the transfer.
      failure = std::current_exception();
      return false;
    }
  };
  request.on_body_success_only = true;
  utils::HttpResponse response;
  DriverQueryResult result;
  try {
    // Two levels are needed: what the inner handler throws again is not seen by its sibling
    // handlers, but the outer ones still turn a JSON or database error into a DriverError.
    try {
      response = client_.send(request);
    } catch (const utils::HttpError& e) {
      // With a stored failure the HTTP error is only the result of the stopped transfer, so the
      // real cause goes out instead.
      if (failure) std::rethrow_exception(failure);
      fail_over_transport(fmt::format("查询请求失败: {}", e.what()));
    }
    // Checked again for a send that returns normally after the callback stopped it.
    if (failure) std::rethrow_exception(failure);
    if (response.status < 200 || response.status > 299)
      fail(fmt::format("查询失败 ({}): {}", utils::http_status_text(response.status),
                       lossy_utf8(response.body)));
    result = answer.finish();
  } catch (const json::JsonError& e) {
    fail(fmt::format("解析响应失败: {}", e.what()));
  } catch (const models::DatabaseError& e) {
    fail(fmt::format("解析查询结果失败: {}", e.what()));
  }
  const std::uint64_t execution_time = time::elapsed_ms(start);
  result.execution_time = execution_time;
  QLOG_INFO("查询执行完成，耗时: {}ms，返回 {} 行", execution_time, result.row_count);
  return result;
}

// Wraps a statement for query() without lines, so the answer comes back whole. A failed statement
// throws, so callers that ignore the result still learn of the failure.
DriverQueryResult InfluxDBV1Driver::run(std::string statement, std::optional<std::string> database,
                                        std::optional<utils::Deadline> deadline) {
  DriverQuery q;
  q.query = std::move(statement);
  q.database = std::move(database);
  q.language = QueryLanguage::InfluxQL;
  q.deadline = deadline;
  return query(q);
}

std::vector<std::string> InfluxDBV1Driver::first_texts(std::string statement,
                                                       std::optional<std::string> database,
                                                       std::optional<utils::Deadline> deadline) {
  // What query() of the statement answers, but of each row only its first text is read.
  QLOG_DEBUG("执行查询: {}", statement);
  const auto start = Clock::now();
  std::string url = statement_url(statement, database);
  V1AnswerReader reader;
  // Must be set before the answer arrives, since the reader takes cells in as they come. The
  // statements returned by read_answer are not needed; the texts are fetched from the reader once
  // it has finished.
  reader.keep_first_texts();
  read_answer(std::move(url), deadline, reader);
  std::vector<std::string> out = reader.take_first_texts();
  QLOG_INFO("查询执行完成，耗时: {}ms，返回 {} 行", time::elapsed_ms(start), out.size());
  return out;
}

// Posts one batch of line protocol, passed on unchanged. Without a retention policy in the request
// no "rp" is sent and the server writes to the database's default policy; the policy of the
// connection is not used here.
void InfluxDBV1Driver::write(const std::string& line_protocol, const DriverWriteRequest& request) {
  QLOG_DEBUG("写入数据到 InfluxDB 1.x: {}", request.database);
  std::string url = base_url_ + "/write?db=" + encode_query_value(request.database);
  if (request.retention_policy) url += "&rp=" + encode_query_value(*request.retention_policy);

  utils::HttpRequest http = build_request(std::move(url));
  http.method = "POST";
  http.headers.emplace_back("Content-Type", "application/octet-stream");
  http.body_view = line_protocol;  // the batch outlives the request
  http.deadline = request.deadline;
  utils::HttpResponse response;
  try {
    response = client_.send(http);
  } catch (const utils::HttpError& e) {
    fail_over_transport(fmt::format("写入请求失败: {}", e.what()));
  }
  if (response.status >= 200 && response.status <= 299) {
    QLOG_INFO("数据写入成功");
    return;
  }
  fail(fmt::format("写入失败 ({}): {}", utils::http_status_text(response.status),
                   lossy_utf8(response.body)));
}

// A server that cannot be reached throws, while one that answers "/ping" with a status outside 2xx
// is reported as Unhealthy, so callers must handle both.
DriverHealth InfluxDBV1Driver::health() {
  utils::HttpResponse response;
  try {
    // Built from the full configuration, proxy included, unlike client_.
    const utils::HttpClient client = database::build_http_client(config_);
    utils::HttpRequest request = build_request(base_url_ + "/ping");
    response = client.send(request);
  } catch (const utils::HttpError& e) {
    fail_over_transport(e.what());
  }
  DriverHealth health;
  if (response.status < 200 || response.status > 299) {
    health.status = HealthStatus::Unhealthy;
    health.version = "1.x";
    health.message = fmt::format("连接失败: {}", utils::http_status_text(response.status));
    return health;
  }
  health.status = HealthStatus::Healthy;
  health.version = "1.x";
  if (auto v = response.header("X-Influxdb-Version")) {
    // The header is taken as the version only when it consists of tabs and printable ASCII;
    // otherwise the general "1.x" stays.
    bool visible = true;
    for (char c : *v) {
      const auto b = static_cast<unsigned char>(c);
      visible = visible && (b == '\t' || (b >= 32 && b <= 126));
    }
    if (visible) health.version = *v;
  }
  health.message = "InfluxDB 1.x 运行正常";
  return health;
}

// Returns the time in milliseconds from sending SHOW DATABASES until the answer has been parsed
// and checked. The checks run from the outside in: status, top-level error, error of the first
// result, then the shape of the whole answer. A 2xx status alone is not enough, because InfluxDB
// 1.x reports statement errors inside such an answer.
std::uint64_t InfluxDBV1Driver::test_connection() {
  const auto start = Clock::now();
  const bool credentials = config_.username.has_value() && config_.password.has_value();
  QLOG_DEBUG("🔐 使用SHOW DATABASES测试认证 (配置了认证: {})", credentials);

  const std::string url = build_query_url("SHOW DATABASES", std::nullopt);
  utils::HttpResponse response;
  try {
    response = client_.send(build_request(url));
  } catch (const utils::HttpError& e) {
    fail_over_transport(e.what());
  }
  QLOG_DEBUG("HTTP状态码: {}", response.status);

  // The wording about unparsable credentials counts as a login failure only where the caller asks
  // for it, which is for the error inside the first result.
  const auto is_auth_failure = [](std::string_view text, bool credentials_parse) {
    return text::contains(text, "authorization failed") ||
           text::contains(text, "username and password") ||
           (credentials_parse &&
            text::contains(text, "unable to parse authentication credentials"));
  };
  if (response.status < 200 || response.status > 299) {
    const std::string body = lossy_utf8(response.body);
    QLOG_DEBUG("错误响应: {}", body);
    // The text is searched too, so that a login failure under a status other than 401 gets the
    // same message.
    if (response.status == 401 || is_auth_failure(body, false)) fail("认证失败: 用户名或密码错误");
    fail(fmt::format("连接测试失败 ({}): {}", utils::http_status_text(response.status), body));
  }

  boost::json::value answer;
  try {
    answer = parse_v1_answer(response.body);
  } catch (const json::JsonError& e) {
    fail(fmt::format("解析响应失败: {}", e.what()));
  }
  QLOG_DEBUG("响应JSON: {}", json::write_value(answer));
  if (const auto* top = answer.if_object()) {
    if (const auto* error = top->if_contains("error")) {
      // An error that is not a text is named as the server wrote it.
      const std::string message = error->is_string() ? std::string(error->get_string())
                                                     : fmt::format("响应的 error 字段不是文本: {}",
                                                                   json::write_value(*error));
      QLOG_DEBUG("发现错误消息: {}", message);
      if (is_auth_failure(message, false)) fail("认证失败: 用户名或密码错误");
      fail(fmt::format("查询失败: {}", message));
    }
    const auto* results = top->if_contains("results");
    if (results && results->is_array() && !results->get_array().empty()) {
      const auto* first = results->get_array()[0].if_object();
      const auto* error = first ? first->if_contains("error") : nullptr;
      // An error here that is not a text is left to the shape check below.
      if (error && error->is_string()) {
        const std::string message(error->get_string());
        QLOG_DEBUG("results中的错误: {}", message);
        if (is_auth_failure(message, true)) fail("认证失败: 用户名或密码错误");
        fail(fmt::format("查询失败: {}", message));
      }
    }
  }

  // An answer of another shape is refused with the cause the query path names for it.
  try {
    // The statements are dropped; the call is made for the exception it throws.
    take_v1_statements(answer, V1Reading::Driver);
  } catch (const models::DatabaseError& e) {
    fail(fmt::format("解析查询结果失败: {}", e.what()));
  }

  // Whether the server checks credentials is told only by its answers to this request: one
  // without credentials that is answered shows that it does not. Accepted credentials say
  // nothing more, and no request is sent only to be refused.
  if (credentials)
    QLOG_DEBUG("🔐 服务器接受了配置的凭据");
  else
    QLOG_DEBUG("服务器未要求认证: 无凭据的请求被接受");
  const std::uint64_t latency = time::elapsed_ms(start);
  QLOG_INFO("连接测试成功，延迟: {}ms", latency);
  return latency;
}

// Nothing is released here: the client lives as long as the driver.
void InfluxDBV1Driver::close() {
  QLOG_INFO("InfluxDB 1.x 驱动已关闭");
}

std::vector<std::string> InfluxDBV1Driver::list_databases(std::optional<utils::Deadline> deadline) {
  QLOG_DEBUG("获取数据库列表");
  return first_texts("SHOW DATABASES", std::nullopt, deadline);
}

std::vector<std::string> InfluxDBV1Driver::list_measurements(const std::string& database) {
  QLOG_DEBUG("获取测量列表: {}", database);
  return first_texts("SHOW MEASUREMENTS", database);
}

// Sends one request for the fields, one for the tags and one more for each tag, so a measurement
// with 5 tags costs 7. A failure of the first two fails the whole description.
MeasurementSchema InfluxDBV1Driver::describe_measurement(const std::string& database,
                                                         const std::string& measurement) {
  QLOG_DEBUG("描述测量: {}.{}", database, measurement);
  const std::string quoted = quote_identifier(measurement);
  MeasurementSchema schema;
  schema.name = measurement;

  const DriverQueryResult fields = run("SHOW FIELD KEYS FROM " + quoted, database);
  for (const auto& row : fields.first_rows()) {
    if (row.size() < 2 || !row[0].is_string()) continue;
    // A field whose type is not a text is kept, with "unknown" given to the type parser, rather
    // than lost from the schema.
    const std::string_view type =
        row[1].is_string() ? std::string_view(row[1].get_string()) : std::string_view("unknown");
    schema.fields.push_back({std::string(row[0].get_string()), models::parse_field_type(type)});
  }

  const DriverQueryResult tags = run("SHOW TAG KEYS FROM " + quoted, database);
  for (const auto& row : tags.first_rows()) {
    if (row.empty() || !row[0].is_string()) continue;
    TagSchema tag;
    tag.name = row[0].get_string();
    try {
      const DriverQueryResult values = run(
          fmt::format("SHOW TAG VALUES FROM {} WITH KEY = {}", quoted, quote_identifier(tag.name)),
          database);
      // Each row holds the tag's key and then a value, so the second cell is read.
      for (const auto& v : values.first_rows())
        if (v.size() >= 2 && v[1].is_string()) tag.values.emplace_back(v[1].get_string());
    } catch (const DriverError&) {
      // A tag whose values cannot be listed stays in the schema without values.
      tag.values.clear();
    }
    schema.tags.push_back(std::move(tag));
  }
  return schema;
}

void InfluxDBV1Driver::create_database(const std::string& name) {
  QLOG_DEBUG("创建数据库: {}", name);
  // The name is part of the statement, so no database parameter is sent, and statement_url adds no
  // retention policy either.
  run("CREATE DATABASE " + quote_identifier(name), std::nullopt);
  QLOG_INFO("数据库创建成功: {}", name);
}

void InfluxDBV1Driver::drop_database(const std::string& name) {
  QLOG_DEBUG("删除数据库: {}", name);
  run("DROP DATABASE " + quote_identifier(name), std::nullopt);
  QLOG_INFO("数据库删除成功: {}", name);
}

std::vector<DriverRetentionPolicy> InfluxDBV1Driver::list_retention_policies(
    const std::string& database) {
  QLOG_DEBUG("获取保留策略列表: {}", database);
  const DriverQueryResult result =
      run("SHOW RETENTION POLICIES ON " + quote_identifier(database), std::nullopt);
  return map_retention_policy_rows(result.first_rows());
}

void InfluxDBV1Driver::create_retention_policy(const std::string& database,
                                               const RetentionPolicySpec& spec) {
  QLOG_DEBUG("创建保留策略: {}.{}", database, spec.name);
  // Checks the durations and the replica count first, so an invalid policy throws before any
  // request is sent.
  std::string statement = build_create_retention_policy(database, spec);
  QLOG_DEBUG("创建保留策略 SQL: {}", statement);
  run(std::move(statement), std::nullopt);
  QLOG_INFO("保留策略创建成功: {}.{}", database, spec.name);
}

// For the policy "week" of "metrics" the statement is DROP RETENTION POLICY "week" ON "metrics";
// both names are quoted, so they may hold spaces or quotes.
void InfluxDBV1Driver::drop_retention_policy(const std::string& database, const std::string& name) {
  QLOG_DEBUG("删除保留策略: {}.{}", database, name);
  run(fmt::format("DROP RETENTION POLICY {} ON {}", quote_identifier(name),
                  quote_identifier(database)),
      std::nullopt);
  QLOG_INFO("保留策略删除成功: {}.{}", database, name);
}

}  // namespace quorvanta::database::influxdb
