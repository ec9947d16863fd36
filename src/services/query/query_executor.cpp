/*
 * Runs statement text against a connection and reports failures as QueryError with a text for the
 * user. Single runs and batches both check the text against the controller rules, take a client
 * that is wrapped in a deadline when a limit applies, and branch on the classified kind. A single
 * run also brackets the work with statistics and a history entry, so statement failures after the
 * start are held back until both have been dealt with. A batch shares one client and one copy of
 * the rules and throws at the first failure.
 */
#include "services/query/query_executor.hpp"

#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "services/query/validation.hpp"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kQuery);

namespace quorvanta::services {
namespace {

using Clock = std::chrono::steady_clock;

// True when every statement of the text only reads: cut off at its deadline, it cannot have
// changed anything on the server.
bool only_reads(const std::string& text) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const std::string& statement : services::query::split_statements(text)) {
    const std::string kind = services::query::classify_statement(statement);
    // A kind outside this short list counts as a possible write, so a wrong guess here only makes
    // the time-out text more cautious.
    if (kind != "SELECT" && kind != "SELECT_AGGREGATE" && kind != "SELECT_GROUP" &&
        kind != "SHOW" && kind != "EXPLAIN")
      return false;
    // SELECT ... INTO writes what it reads.
    const std::string upper = services::query::upper_statement(statement);
    for (std::size_t at = upper.find("INTO"); at != std::string::npos;
         at = upper.find("INTO", at + 1)) {
      // With SELECT * INTO b FROM a, the match is at 9 with spaces at 8 and 13, so the statement
      // counts as a write. The underscore is part of a word, so MY_INTO_LOG does not match. The
      // ends of the text count as word edges.
      if ((at == 0 || !word(upper[at - 1])) && (at + 4 >= upper.size() || !word(upper[at + 4])))
        return false;
    }
  }
  return true;
}

[[noreturn]] void fail_timed_out(std::chrono::seconds limit, bool may_have_applied) {
  QLOG_WARN("⏱️ 查询超过 {} 秒未完成，已中止请求", limit.count());
  if (may_have_applied)
    throw QueryError(
        fmt::format("查询超时（{} 秒）：请求已中止，但服务器可能已执行该语句", limit.count()));
  throw QueryError(fmt::format("查询超时（{} 秒）", limit.count()));
}

// The transfer library keeps time on a clock of its own, which can run a little apart from
// ours: a request cut at the deadline may fail a moment before our clock reaches it.
constexpr std::chrono::milliseconds kClockSlack{50};

// Each call gets a deadline of its own, carried down to its requests; a call that fails once
// the deadline has (all but) passed was stopped by it.
class DeadlineClient final : public StatementClient {
 public:
  DeadlineClient(StatementClientHandle inner, std::chrono::seconds limit)
      : inner_(std::move(inner)), limit_(limit) {}

  // The inner client makes the cut; this method only decides afterwards, by the clock, whether a
  // failure was that cut. It does not look at the exception, so another error arriving at the very
  // end is reported as a time-out too.
  models::QueryResult execute(const std::string& statement,
                              const std::optional<std::string>& database) const override {
    const utils::Deadline deadline = Clock::now() + limit_;
    try {
      return inner_->ending_by(deadline)->execute(statement, database);
    } catch (const std::exception&) {
      // With a limit of 30 s, a failure after 29.9 s is rethrown as it came, while one after 29.96
      // s counts as the time-out. The bare throw keeps the client's own exception type.
      if (Clock::now() + kClockSlack < deadline) throw;
      fail_timed_out(limit_, !only_reads(statement));
    }
  }
  models::QueryResult execute_into(const std::string& statement,
                                   const std::optional<std::string>& database,
                                   models::AnswerLines& lines) const override {
    const utils::Deadline deadline = Clock::now() + limit_;
    try {
      return inner_->ending_by(deadline)->execute_into(statement, database, lines);
    } catch (const std::exception&) {
      if (Clock::now() + kClockSlack < deadline) throw;
      fail_timed_out(limit_, !only_reads(statement));
    }
  }
  void write_line_protocol(const std::string& database, const std::string& lines) const override {
    const utils::Deadline deadline = Clock::now() + limit_;
    try {
      inner_->ending_by(deadline)->write_line_protocol(database, lines);
    } catch (const std::exception&) {
      if (Clock::now() + kClockSlack < deadline) throw;
      fail_timed_out(limit_, true);
    }
  }
  bool is_iotdb() const override { return inner_->is_iotdb(); }
  std::optional<std::chrono::seconds> query_timeout() const override { return limit_; }
  // Bounds the inner client by the outer deadline and wraps it again, so the limit per call still
  // applies. A failure at an outer deadline that comes well before this wrapper's own is passed on
  // unchanged.
  StatementClientHandle ending_by(utils::Deadline deadline) const override {
    return std::make_shared<DeadlineClient>(inner_->ending_by(deadline), limit_);
  }

 private:
  StatementClientHandle inner_;
  std::chrono::seconds limit_;
};

constexpr std::string_view kDeleteSyntax =
    "DELETE语句语法错误: {}\n\n提示：InfluxDB DELETE 语法：\n1. DELETE FROM <measurement> WHERE "
    "<tag_key>='<tag_value>'\n2. DELETE FROM <measurement> WHERE time >= '<start_time>' AND time "
    "<= '<end_time>'\n3. DELETE FROM <measurement> WHERE <tag_key>='<tag_value>' AND time >= "
    "'<start_time>'\n\n⚠️ 注意：WHERE 条件只能使用 tags 和 time，不能使用 "
    "fields！";
constexpr std::string_view kDeleteFailed =
    "DELETE执行失败\n\n可能的原因：\n1. WHERE 条件使用了 field（只能使用 tag 和 time）\n2. "
    "语法错误\n3. 数据库连接问题\n\n错误详情: {}";

// Picks the text by the wording of the error: "unable to parse" or "invalid" brings the syntax
// help, anything else the list of likely causes. The error is a format argument, so braces in it
// are printed as they are.
[[noreturn]] void fail_delete(const std::string& error) {
  QLOG_ERROR("❌ DELETE执行失败: {}", error);
  if (text::contains(error, "unable to parse") || text::contains(error, "invalid"))
    throw QueryError(fmt::format(fmt::runtime(kDeleteSyntax), error));
  throw QueryError(fmt::format(fmt::runtime(kDeleteFailed), error));
}

// The text goes to the logger as an argument and not as the format, because it can hold braces
// from a statement or an error.
[[noreturn]] void fail_logged(const std::string& text) {
  QLOG_ERROR("{}", text);
  throw QueryError(text);
}

}  // namespace

// Used by clients that do not override it: the whole answer sits in memory before the first line
// is written. The rows must be written before without_rows drops them.
models::QueryResult StatementClient::execute_into(const std::string& statement,
                                                  const std::optional<std::string>& database,
                                                  models::AnswerLines& lines) const {
  models::QueryResult result = execute(statement, database);
  models::write_result_lines(result.results, lines);
  return models::without_rows(std::move(result));
}

StatementClientHandle with_deadline(StatementClientHandle client, std::chrono::seconds limit) {
  return std::make_shared<DeadlineClient>(std::move(client), limit);
}

models::QueryResult run_delete_statement(const StatementClient& client,
                                         const QueryRequest& request) {
  QLOG_INFO("🗑️ 开始执行DELETE语句");
  QLOG_DEBUG("DELETE SQL: {}", request.query);
  QLOG_DEBUG("数据库: {}", request.database ? *request.database : std::string("None"));
  if (!request.database) fail_logged("DELETE操作需要指定数据库");

  const auto start = Clock::now();
  models::QueryResult result;
  try {
    result = client.execute(request.query, request.database);
  } catch (const std::exception& e) {
    // A time-out from the deadline wrapper also lands here. Its text holds neither marker of
    // fail_delete, so the user gets the general DELETE failure with the time-out as its detail.
    fail_delete(e.what());
  }
  // A refusal inside the answer is a failed DELETE, not a success.
  for (const auto& item : result.results)
    if (item.error) fail_delete(*item.error);

  const std::uint64_t elapsed = time::elapsed_ms(start);
  result.execution_time = elapsed;
  result.sql_type = "DELETE";
  QLOG_INFO("✅ DELETE执行成功，耗时: {}ms", elapsed);
  QLOG_DEBUG("DELETE返回结果: {}", models::describe_query_result(result));
  // With series in the first item the client's row count stays as it is. Without them it becomes
  // 0, so execute_query records no rows for the deletion.
  if (!result.results.empty() && result.results.front().series) {
    QLOG_INFO("📊 DELETE返回了 {} 个series", result.results.front().series->size());
  } else {
    result.row_count = 0;
    QLOG_INFO("ℹ️ DELETE操作已执行（InfluxDB不返回删除的行数）");
  }
  return result;
}

models::QueryResult run_insert_statement(const StatementClient& client,
                                         const QueryRequest& request) {
  QLOG_DEBUG("处理INSERT语句: {}", request.query);
  const auto start = Clock::now();

  if (client.is_iotdb()) {
    QLOG_DEBUG("IoTDB INSERT语句，直接执行SQL: {}", request.query);
    models::QueryResult result;
    try {
      result = client.execute(request.query, request.database);
    } catch (const std::exception& e) {
      fail_logged(fmt::format("IoTDB INSERT语句执行失败: {}", e.what()));
    }
    result.execution_time = time::elapsed_ms(start);
    QLOG_INFO("IoTDB INSERT语句执行成功，耗时: {}ms", *result.execution_time);
    return result;
  }

  QLOG_DEBUG("InfluxDB INSERT语句，转换为Line Protocol格式");
  std::string lines;
  try {
    lines = services::query::convert_insert_to_line_protocol(request.query);
  } catch (const services::query::StatementError& e) {
    fail_logged(fmt::format("INSERT语句解析失败: {}", e.what()));
  }
  // Checked after the conversion, so a statement that is both malformed and without a database is
  // reported as malformed. The IoTDB path above does not need a database.
  if (!request.database) fail_logged("INSERT操作需要指定数据库");
  try {
    client.write_line_protocol(*request.database, lines);
  } catch (const std::exception& e) {
    fail_logged(fmt::format("InfluxDB INSERT执行失败: {}", e.what()));
  }

  // One point per line: two newlines mean three points. The count relies on the converted text
  // having no newline at its end.
  std::uint64_t points = 1;
  for (char c : lines)
    if (c == '\n') ++points;
  const std::uint64_t elapsed = time::elapsed_ms(start);
  QLOG_INFO("InfluxDB INSERT执行成功，写入 {} 个数据点，耗时: {}ms", points, elapsed);

  models::QueryResult result;
  result.results.emplace_back();
  result.execution_time = elapsed;
  result.row_count = points;
  result.sql_type = "INSERT";
  result.data.emplace();
  result.columns.emplace();
  return result;
}

QueryExecutor::QueryExecutor(ClientLookup lookup, std::shared_ptr<SettingsStore> settings,
                             std::shared_ptr<PerformanceStats> stats,
                             std::shared_ptr<HistoryStore> history)
    : lookup_(std::move(lookup)),
      settings_(std::move(settings)),
      stats_(std::move(stats)),
      history_(std::move(history)) {}

// Copies the rules out under the lock, which is released on return, so the settings are not locked
// while a statement runs.
models::ControllerSettings QueryExecutor::controller() const {
  try {
    auto settings = settings_->lock();
    return settings->security.controller;
  } catch (const utils::LockPoisoned& e) {
    fail_logged(fmt::format("获取设置锁失败: {}", e.what()));
  }
}

StatementClientHandle QueryExecutor::client_for(const std::string& connection_id,
                                                std::optional<std::uint64_t> timeout) const {
  StatementClientHandle client;
  try {
    client = lookup_(connection_id);
  } catch (const std::exception& e) {
    fail_logged(fmt::format("获取连接失败: {}", e.what()));
  }
  if (!client) fail_logged(fmt::format("获取连接失败: 连接 '{}' 不存在", connection_id));
  std::optional<std::chrono::seconds> limit;
  // A request time-out of 30 gives 30 s. Absent, 0 or above kLongestQueryLimit, it falls back to
  // the connection's own. Testing the bound before the conversion keeps a huge request value from
  // overflowing the clock when the deadline is computed.
  if (timeout && *timeout > 0 && *timeout <= kLongestQueryLimit)
    limit = std::chrono::seconds(*timeout);
  else
    limit = client->query_timeout();
  if (limit && limit->count() > 0) return with_deadline(std::move(client), *limit);
  return client;
}

// Refusals before record_query_start (unknown origin, controller rules, no client) throw at once
// and leave nothing in the statistics or the history. After it, statement failures are gathered in
// `error`, so that record_query_end matches the start; even a refused UPDATE is counted as a
// failed run.
models::QueryResult QueryExecutor::execute_query(const QueryRequest& request,
                                                 models::AnswerLines* lines) const {
  QLOG_DEBUG("处理执行查询命令: {}", request.connection_id);
  if (request.origin && !known_origin(*request.origin))
    throw QueryError(fmt::format("未知的运行来源: {}（可用 user、dashboard）", *request.origin));
  const models::ControllerSettings rules = controller();
  if (auto refusal = services::query::validate_statement(request.query, rules))
    fail_logged(fmt::format("查询验证失败: {}", *refusal));
  const StatementClientHandle client = client_for(request.connection_id, request.timeout);

  // "default" is only a label for the statistics and the history. The paths below get
  // request.database itself, so a DELETE without a database is still refused.
  const std::string database = request.database.value_or("default");
  stats_->record_query_start(request.connection_id, database);
  const auto start = Clock::now();

  const std::string kind = services::query::classify_statement(request.query);
  QLOG_DEBUG("检测到SQL语句类型: {}", kind);
  std::optional<models::QueryResult> result;
  std::optional<std::string> error;
  try {
    if (kind == "INSERT") {
      result = run_insert_statement(*client, request);
    } else if (kind == "DELETE") {
      result = run_delete_statement(*client, request);
    } else if (kind == "UPDATE") {
      error = "InfluxDB不支持UPDATE语句，请使用INSERT语句覆盖数据";
    } else {
      if (kind == "UNKNOWN") QLOG_DEBUG("未知语句类型，尝试作为查询执行");
      try {
        result = lines ? client->execute_into(request.query, request.database, *lines)
                       : client->execute(request.query, request.database);
        result->sql_type = kind;
      } catch (const std::exception& e) {
        QLOG_ERROR("查询执行失败: {}", e.what());
        error = fmt::format("查询执行失败: {}", e.what());
      }
    }
  } catch (const QueryError& e) {
    error = e.what();
  }

  // The answers of INSERT and DELETE come whole.
  if (lines && result && (kind == "INSERT" || kind == "DELETE")) {
    models::write_result_lines(result->results, *lines);
    result = models::without_rows(std::move(*result));
  }

  const std::uint64_t duration = time::elapsed_ms(start);
  // Several statements answer together; one that failed makes the run a failure.
  if (result && result->error) {
    QLOG_ERROR("查询执行失败: {}", *result->error);
    error = result->error;
  }
  const bool success = result.has_value() && !error;
  // Whatever the failure reads like, a run whose caller stopped it was stopped.
  const bool stopped = !success && utils::cancellation_requested();
  if (stopped) {
    QLOG_INFO("查询已被调用方停止: {}", request.connection_id);
    error = utils::kStoppedText;
    // Without this, a stopped run whose answer carries an error would be returned as a result
    // instead of throwing the stop text.
    result.reset();
  }
  stats_->record_query_end(request.connection_id, database, static_cast<double>(duration), success);

  try {
    auto history = history_->lock();
    // The entry is stamped when it is made, so executed_at is the time after the run ended, not
    // its start. A failed run is kept with 0 rows and its error.
    QueryHistoryEntry entry = new_history_entry(
        request.query, database, request.connection_id, duration,
        success ? result->row_count.value_or(0) : 0, success, success ? std::nullopt : error);
    if (stopped) entry.status = std::string(kStoppedStatus);
    entry.origin = kept_origin(request.origin);
    history->append(std::move(entry));
    QLOG_DEBUG("查询历史记录已添加");
  } catch (const utils::LockPoisoned&) {
    // The statement has already run, so a missing history entry must not turn its outcome into a
    // failure.
    QLOG_WARN("无法获取查询历史存储锁，跳过历史记录");
  }

  // `error` is set whenever `result` is empty: each branch above fills one of the two, and a stop
  // sets the error as it clears the result.
  if (!result) throw QueryError(*error);
  return std::move(*result);
}

// Statements are validated one at a time, just before each runs. When the third of five is
// refused, the first two have already run, their results are dropped with the exception, and the
// last two are not tried.
std::vector<models::QueryResult> QueryExecutor::execute_batch(
    const boost::json::value& request) const {
  QLOG_DEBUG("处理批量执行查询命令");
  const models::ControllerSettings rules = controller();

  const boost::json::object* object = request.if_object();
  const boost::json::string* connection_id = nullptr;
  if (object) {
    // connectionId wins when both are strings; one that is not a string is passed over for
    // connection_id. Reading a QueryRequest is stricter and refuses both names together.
    if (auto v = object->if_contains("connectionId")) connection_id = v->if_string();
    if (!connection_id)
      if (auto v = object->if_contains("connection_id")) connection_id = v->if_string();
  }
  if (!connection_id) throw QueryError("缺少 connectionId 参数");
  const boost::json::value* database_value = object->if_contains("database");
  if (!database_value || !database_value->is_string()) throw QueryError("缺少 database 参数");
  const boost::json::value* queries_value = object->if_contains("queries");
  if (!queries_value || !queries_value->is_array()) throw QueryError("缺少 queries 参数");

  const std::string id(*connection_id);
  const std::string database(database_value->get_string());
  const boost::json::array& queries = queries_value->get_array();
  QLOG_DEBUG("批量查询参数: connection_id={}, database={}, queries_count={}", id, database,
             queries.size());
  // The connection's own time-out applies, and to each statement separately: at 30 s, ten
  // statements may take about 300 s in all.
  const StatementClientHandle client = client_for(id, std::nullopt);

  std::vector<models::QueryResult> results;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::size_t n = i + 1;
    if (!queries[i].is_string()) throw QueryError(fmt::format("第 {} 条查询格式无效", n));
    const std::string text(queries[i].get_string());
    QLOG_DEBUG("执行第 {} 条查询: {}", n, text);
    if (auto refusal = services::query::validate_statement(text, rules))
      fail_logged(fmt::format("第 {} 条查询验证失败: {}", n, *refusal));
    const std::string kind = services::query::classify_statement(text);
    QLOG_DEBUG("第 {} 条查询类型: {}", n, kind);

    const QueryRequest statement{id, database, text, std::nullopt, std::nullopt};
    if (kind == "INSERT") {
      try {
        results.push_back(run_insert_statement(*client, statement));
      } catch (const QueryError& e) {
        throw QueryError(fmt::format("第 {} 条INSERT语句执行失败: {}", n, e.what()));
      }
    } else if (kind == "DELETE") {
      try {
        results.push_back(run_delete_statement(*client, statement));
      } catch (const QueryError& e) {
        throw QueryError(fmt::format("第 {} 条DELETE语句执行失败: {}", n, e.what()));
      }
    } else if (kind == "UPDATE") {
      throw QueryError(fmt::format("第 {} 条语句: InfluxDB不支持UPDATE语句", n));
    } else {
      try {
        results.push_back(client->execute(
            text, database.empty() ? std::nullopt : std::optional<std::string>(database)));
      } catch (const std::exception& e) {
        throw QueryError(fmt::format("第 {} 条查询执行失败: {}", n, e.what()));
      }
      // A single run returns a result that holds an error; a batch ends on it.
      if (results.back().error)
        throw QueryError(fmt::format("第 {} 条查询执行失败: {}", n, *results.back().error));
    }
    QLOG_DEBUG("第 {} 条查询执行成功", n);
  }
  QLOG_DEBUG("批量查询执行完成，共执行 {} 条查询", results.size());
  return results;
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::QueryRequest;

// The two tables differ only in the name of the connection key. A member added to QueryRequest has
// to go into both, or it would be read under one spelling and not the other.
constexpr auto kRequestFields =
    std::make_tuple(field("connection_id", &QueryRequest::connection_id),
                    field("database", &QueryRequest::database),
                    field("query", &QueryRequest::query), field("timeout", &QueryRequest::timeout),
                    field("origin", &QueryRequest::origin).omit_if_absent());
constexpr auto kAliasFields = std::make_tuple(
    field("connectionId", &QueryRequest::connection_id), field("database", &QueryRequest::database),
    field("query", &QueryRequest::query), field("timeout", &QueryRequest::timeout),
    field("origin", &QueryRequest::origin).omit_if_absent());

}  // namespace

void quorvanta::json::Traits<QueryRequest>::write(Writer& w, const QueryRequest& v) {
  detail::write_record(w, v, kRequestFields);
}

// Scans the keys first to choose the table. {"connectionId":"a","connection_id":"b"} fails at its
// second member, in either order, since the two could name different connections. A repeat of one
// spelling is left to read_record, as is input that is not an object.
void quorvanta::json::Traits<QueryRequest>::read(const Input& in, QueryRequest& out) {
  if (in.kind() == Kind::Object) {
    bool snake = false;
    bool camel = false;
    for (const auto& m : in.members()) {
      const bool is_snake = m.key == "connection_id";
      const bool is_camel = m.key == "connectionId";
      if ((is_snake && camel) || (is_camel && snake))
        detail::fail_duplicate(m.value, "connection_id");
      snake = snake || is_snake;
      camel = camel || is_camel;
    }
    if (camel) {
      detail::read_record(in, out, "QueryRequest", kAliasFields);
      return;
    }
  }
  detail::read_record(in, out, "QueryRequest", kRequestFields);
}

std::string quorvanta::json::Traits<QueryRequest>::expecting() {
  return "struct QueryRequest";
}
