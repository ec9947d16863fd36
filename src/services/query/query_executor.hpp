#pragma once
// Running statements from the query editor: one statement with statistics and history, or a
// batch, each checked against the statement controller and sent down its path (INSERT and
// DELETE have their own, UPDATE is refused, everything else goes to the connection's client).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "models/answer_lines.hpp"
#include "models/query_result.hpp"
#include "models/settings.hpp"
#include "utils/guarded.hpp"
#include "utils/http_client.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {

class PerformanceStats;
class QueryHistory;

// The request of one run. Read from "connection_id" or "connectionId" (not both).
struct QueryRequest {
  std::string connection_id;
  std::optional<std::string> database;
  std::string query;
  std::optional<std::uint64_t> timeout;  // seconds; 0 or absent: the connection's query time-out
  // Who asks, as the history keeps it (services/query/query_history): "user" or absent for the
  // person, "dashboard" for a dashboard's widgets and variables.
  std::optional<std::string> origin;
};

// A refused or failed run; what() is the text the user sees.
class QueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A statement time-out longer than this many seconds (about three years) is no limit, and would
// overflow the clock.
inline constexpr std::uint64_t kLongestQueryLimit = 100'000'000;

class StatementClient;
using StatementClientHandle = std::shared_ptr<const StatementClient>;

// What running statements needs of a connection's live client. Calls block and throw an
// exception derived from std::runtime_error whose what() is the client's error text.
class StatementClient {
 public:
  virtual ~StatementClient() = default;
  virtual models::QueryResult execute(const std::string& statement,
                                      const std::optional<std::string>& database) const = 0;
  // execute() with every series handed to `lines` as it is read; the result holds no rows
  // (models::without_rows). This one reads the whole answer first.
  virtual models::QueryResult execute_into(const std::string& statement,
                                           const std::optional<std::string>& database,
                                           models::AnswerLines& lines) const;
  virtual void write_line_protocol(const std::string& database, const std::string& lines) const = 0;
  virtual bool is_iotdb() const = 0;
  // The connection's query time-out; nothing or zero when the connection has none.
  virtual std::optional<std::chrono::seconds> query_timeout() const = 0;
  // The same client with every request ending by the deadline: the transfer under way then is
  // aborted and its connection closed, and the call fails.
  virtual StatementClientHandle ending_by(utils::Deadline deadline) const = 0;
};

// The same client with every call bounded by `limit` from its start. A call that has not ended
// by then stops there (its request aborted, nothing left running) and fails with the time-out
// text; for a statement that may change data the text says that the server may have applied
// it.
StatementClientHandle with_deadline(StatementClientHandle client, std::chrono::seconds limit);

// The two statement paths; each throws QueryError with its own texts.
models::QueryResult run_delete_statement(const StatementClient& client,
                                         const QueryRequest& request);
models::QueryResult run_insert_statement(const StatementClient& client,
                                         const QueryRequest& request);

class QueryExecutor {
 public:
  // Throws with the lookup's text (for example "连接 'x' 不存在") when there is no live client.
  using ClientLookup = std::function<StatementClientHandle(const std::string& connection_id)>;
  using SettingsStore = utils::Guarded<models::AppSettings>;
  using HistoryStore = utils::Guarded<QueryHistory>;

  QueryExecutor(ClientLookup lookup, std::shared_ptr<SettingsStore> settings,
                std::shared_ptr<PerformanceStats> stats, std::shared_ptr<HistoryStore> history);

  // One statement: validated, counted in the statistics and the history, its kind written
  // into the result. Throws QueryError. With `lines`, the series go there as the answer is
  // read and the result holds no rows (models::without_rows); its row count is that of the
  // rows sent.
  models::QueryResult execute_query(const QueryRequest& request,
                                    models::AnswerLines* lines = nullptr) const;

  // The statements of a batch request ({"connectionId"|"connection_id", "database",
  // "queries"}) one after another; stops at the first failure. No statistics, no history.
  // Throws QueryError.
  std::vector<models::QueryResult> execute_batch(const boost::json::value& request) const;

 private:
  models::ControllerSettings controller() const;
  StatementClientHandle client_for(const std::string& connection_id,
                                   std::optional<std::uint64_t> timeout) const;

  ClientLookup lookup_;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<PerformanceStats> stats_;
  std::shared_ptr<HistoryStore> history_;
};

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::QueryRequest);
