/*
 * Runs a statement on a session kept between calls and gathers its batches of rows into one
 * result, or hands them to a line writer as they arrive. A statement first makes sure of a live
 * session, then holds session_mutex_ from sending to the closing of the query, so statements of
 * one client run one after another. The layout planned from the first reply decodes the later
 * batches too. The connection test shares that session and stores the server version under a mutex
 * of its own.
 */
#include "database/iotdb/official_client.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "database/iotdb/answer_columns.hpp"
#include "database/iotdb/result_decoder.hpp"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kIoTDBClient);

namespace quorvanta::database::iotdb {
namespace {

using Clock = std::chrono::steady_clock;

// Times take 8 bytes per row, so 8000 bytes of time are 1000 rows; a batch in neither form counts
// as 0 rows.
std::size_t batch_rows(const RowBatch& batch) {
  if (batch.data_set) return batch.data_set->time.size() / 8;
  if (batch.row_blobs) return batch.row_blobs->size();
  return 0;
}

// Rows gather in `rows` across calls. A batch with both forms is read from its data set, the same
// preference batch_rows has, so count and content agree.
void decode_batch(const ResultLayout& layout, const RowBatch& batch,
                  std::vector<models::Row>& rows) {
  if (batch.data_set)
    decode_data_set(layout, *batch.data_set, rows);
  else if (batch.row_blobs)
    decode_row_blobs(layout, *batch.row_blobs, rows);
}

// Whether the server holds further rows: what it said, or, from a server that says nothing,
// whether the batch was full.
bool has_more(const RowBatch& batch, std::int32_t fetch_size) {
  if (batch.more_data) return *batch.more_data;
  // With a fetch size of 1000, a silent server's batch of 1000 rows means another fetch and one of
  // 999 ends the query.
  return fetch_size > 0 && batch_rows(batch) >= static_cast<std::size_t>(fetch_size);
}

// The version text of a SHOW VERSION reply: the first text of its version column.
std::optional<std::string> version_text(const StatementReply& reply) {
  const ResultLayout layout = plan_result_layout(reply);
  const auto column = find_answer_column(layout.columns, {"version"});
  if (!column) return std::nullopt;
  std::vector<models::Row> rows;
  decode_batch(layout, reply.rows, rows);
  // Null and non-text cells are passed over, so a later row may still give the version.
  for (const auto& row : rows)
    if (*column < row.size() && row[*column].is_string())
      return std::string(row[*column].as_string());
  return std::nullopt;
}

}  // namespace

SessionSettings session_settings(const models::ConnectionConfig& config) {
  SessionSettings s;
  s.host = config.host;
  s.port = config.port;
  s.username = config.username.value_or("root");
  s.password = config.password.value_or("");
  if (config.connection_timeout > 0)
    s.connect_timeout = std::chrono::seconds(config.connection_timeout);
  // A query_timeout of 0 with a timeout of 45 gives 45 seconds; with both 0 the default of
  // SessionSettings stays.
  const std::uint64_t io = config.query_timeout > 0 ? config.query_timeout : config.timeout;
  if (io > 0) s.io_timeout = std::chrono::seconds(io);
  return s;
}

IoTDBOfficialClient::IoTDBOfficialClient(models::ConnectionConfig config)
    : config_(std::move(config)) {}

IoTDBOfficialClient::~IoTDBOfficialClient() = default;

void IoTDBOfficialClient::connect_iotdb_client() {
  utils::LockGuard lock(session_mutex_);
  // A call that failed in transit leaves a client whose connection is closed, so a held pointer
  // alone does not prove a session.
  if (session_ && session_->connected() && session_->session_id()) return;
  if (session_) QLOG_WARN("IoTDB会话已失效，需要重新连接");
  QLOG_INFO("连接到IoTDB服务器: {}:{}", config_.host, config_.port);
  // The new client stays local until its session is open: a failure in either step destroys it and
  // leaves session_ as it was.
  auto fresh = std::make_unique<OfficialThriftClient>(session_settings(config_));
  try {
    fresh->connect_thrift_transport();
  } catch (const std::exception& e) {
    throw ConnectionFailure(fmt::format("连接IoTDB服务器失败: {}", e.what()), e.what());
  }
  std::int64_t id = 0;
  try {
    id = fresh->open_iotdb_session();
  } catch (const std::exception& e) {
    throw ConnectionFailure(fmt::format("打开IoTDB会话失败: {}", e.what()), e.what());
  }
  QLOG_INFO("IoTDB连接建立成功，会话ID: {}", id);
  // The client replaced here closes its session on the way out.
  session_ = std::move(fresh);
}

models::QueryResult IoTDBOfficialClient::run_iotdb_query(const std::string& statement) {
  return run_iotdb_query(statement, std::nullopt);
}

models::QueryResult IoTDBOfficialClient::run_iotdb_query_in_form(const std::string& statement,
                                                                 models::RowForm rows) {
  return run_iotdb_query(statement, std::nullopt, rows);
}

models::QueryResult IoTDBOfficialClient::run_iotdb_query_into(const std::string& statement,
                                                              models::AnswerLines& lines) {
  return run_iotdb_query(statement, std::nullopt, models::RowForm::Written, &lines);
}

models::QueryResult IoTDBOfficialClient::run_iotdb_query(const std::string& statement,
                                                         const std::optional<std::string>& database,
                                                         models::RowForm form,
                                                         models::AnswerLines* lines) {
  QLOG_DEBUG("执行IoTDB查询: {} (数据库: {})", utils::mask_passwords(statement),
             database.value_or("None"));
  // Taken before connecting, so the time spent on a new session counts towards both the reported
  // time and the deadline.
  const auto start = Clock::now();
  // This takes session_mutex_ itself and has released it on return, so it has to come before the
  // lock below.
  connect_iotdb_client();

  utils::LockGuard lock(session_mutex_);
  if (!session_) throw SessionError("IoTDB客户端未连接");
  // The reference stays valid because session_ is replaced only under the mutex held here.
  OfficialThriftClient& session = *session_;
  StatementReply reply = session.execute_thrift_statement(statement);
  const ResultLayout layout = plan_result_layout(reply);
  QLOG_DEBUG("查询响应 - 列数: {}, 列名: {}", layout.columns.size(),
             text::debug_list(layout.columns));

  std::vector<models::Row> rows;
  // Sent batches are cleared from `rows`, so their total is kept apart.
  std::uint64_t sent = 0;
  // With lines, every batch goes out as it is fetched.
  const auto send_rows = [&] {
    if (!lines || rows.empty()) return;
    try {
      models::write_value_rows(rows, *lines);
    } catch (...) {
      // The caller has gone: the server's query ends too.
      try {
        // cancel_operation also closes the connection, so the next statement opens a new session.
        if (reply.query_id && session.connected()) session.cancel_operation(*reply.query_id);
      } catch (const std::exception&) {
        // The session's own failure: what stopped the rows is the failure told.
      }
      throw;
    }
    sent += rows.size();
    rows.clear();
  };
  // The head goes out before the first row; a reply without columns sends none.
  if (lines && !layout.columns.empty()) {
    models::Series head;
    head.name = database.value_or("default");
    head.columns = layout.columns;
    lines->series(0, head);
  }
  // The first batch came with the reply itself.
  decode_batch(layout, reply.rows, rows);
  send_rows();
  const std::int32_t fetch_size = session.settings().fetch_size;
  if (reply.query_id) {
    // The whole result, however many batches it takes, within one limit for the statement.
    const auto deadline = start + session.settings().io_timeout;
    bool more = has_more(reply.rows, fetch_size);
    std::size_t fetches = 0;
    while (more) {
      // Looked at between batches, so a fetch under way first runs to its end or its own limit.
      if (utils::cancellation_requested()) {
        session.cancel_operation(*reply.query_id);
        throw utils::Cancelled();
      }
      if (Clock::now() > deadline) {
        session.close_operation(*reply.query_id, reply.statement_id);
        throw SessionError(fmt::format("获取查询结果超时: {} 秒内未取完全部结果 (已取 {} 行)",
                                       session.settings().io_timeout.count() / 1000, rows.size()));
      }
      RowBatch batch;
      try {
        batch = session.fetch_results(statement, *reply.query_id, reply.statement_id);
      } catch (const std::exception&) {
        // A failure in transit has closed the connection, and a close would have nowhere to go;
        // after an error answered by the server the query still has to be released.
        if (session.connected()) session.close_operation(*reply.query_id, reply.statement_id);
        throw;
      }
      ++fetches;
      decode_batch(layout, batch, rows);
      send_rows();
      // An empty batch ends the loop even when the server says more is to come, else it could spin
      // until the deadline.
      more = has_more(batch, fetch_size) && batch_rows(batch) > 0;
    }
    if (fetches > 0) QLOG_DEBUG("共获取 {} 次后续结果", fetches);
    session.close_operation(*reply.query_id, reply.statement_id);
  }

  const std::uint64_t elapsed = time::elapsed_ms(start);
  models::QueryResult result;
  models::QueryResultItem item;
  if (lines) {
    // The rows have already gone to `lines`, so the single item carries no series.
    result.row_count = sent;
    result.results.push_back(std::move(item));
    result.execution_time = elapsed;
    QLOG_INFO("IoTDB查询执行成功: {} 行结果，耗时: {}ms", sent, elapsed);
    return result;
  }
  if (!layout.columns.empty()) {
    models::Series series;
    series.name = database.value_or("default");
    series.columns = layout.columns;
    // Counted before the moves below empty `rows`.
    result.row_count = rows.size();
    result.columns = layout.columns;
    if (form == models::RowForm::Written) {
      // Held once; the answer writes "data" from the series.
      series.values = std::move(rows);
      result.data_from_series = true;
    } else {
      // The copy comes first, because the move after it empties `rows`.
      series.values = rows;
      result.data = std::move(rows);
    }
    item.series.emplace().push_back(std::move(series));
  } else {
    // Without columns there is no series, but columns and data are made present and empty.
    result.row_count = 0;
    result.columns.emplace();
    result.data.emplace();
  }
  result.results.push_back(std::move(item));
  result.execution_time = elapsed;
  QLOG_INFO("IoTDB查询执行成功: {} 行结果，耗时: {}ms", *result.row_count, elapsed);
  return result;
}

std::uint64_t IoTDBOfficialClient::test_iotdb_connection() {
  bool version_known = false;
  {
    // Each mutex is released before the other is taken, so this function sets no lock order
    // between them.
    utils::LockGuard lock(version_mutex_);
    version_known = server_version_.has_value();
  }
  if (version_known) {
    // The version is found once per connection: a live session is tested with one statement
    // id, the lightest call the server answers.
    utils::LockGuard lock(session_mutex_);
    if (session_ && session_->connected() && session_->session_id()) {
      const auto start = Clock::now();
      try {
        session_->request_statement_id(*session_->session_id());
        return time::elapsed_ms(start);
      } catch (const std::exception& e) {
        // The lock ends with this block, before connect_iotdb_client takes the same mutex.
        QLOG_WARN("IoTDB会话检查失败，重新连接: {}", e.what());
      }
    }
  }

  connect_iotdb_client();
  std::optional<std::string> version;
  std::uint64_t latency = 0;
  {
    utils::LockGuard lock(session_mutex_);
    if (!session_) throw SessionError("IoTDB客户端未连接");
    // Started after connecting, so the latency is that of the statement alone.
    const auto start = Clock::now();
    const StatementReply reply = session_->execute_thrift_statement("SHOW VERSION");
    latency = time::elapsed_ms(start);
    // The reply in hand already holds its rows, so the query can be closed before they are
    // decoded.
    if (reply.query_id) session_->close_operation(*reply.query_id, reply.statement_id);
    version = version_text(reply);
  }
  // Without a version text nothing is stored and the next test asks again; a version another
  // thread stored meanwhile is kept.
  if (version) {
    utils::LockGuard lock(version_mutex_);
    if (!server_version_) server_version_ = parse_server_version(*version);
  }
  return latency;
}

}  // namespace quorvanta::database::iotdb
