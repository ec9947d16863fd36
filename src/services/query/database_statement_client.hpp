#pragma once
// The statement client over a connection's live client (database::DatabaseClient), as the
// statement paths call it, and the lookup of those statement clients that QueryExecutor takes.
// The results only go out as command answers, so rows come already written where the client
// can give them. Calls block as the client's own do.

#include <chrono>
#include <optional>
#include <string>

#include "database/client.hpp"
#include "services/query/query_executor.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::services {

class ConnectionService;

class DatabaseStatementClient final : public StatementClient {
 public:
  explicit DatabaseStatementClient(database::DatabaseClientHandle client,
                                   std::optional<utils::Deadline> deadline = std::nullopt);

  models::QueryResult execute(const std::string& statement,
                              const std::optional<std::string>& database) const override;
  models::QueryResult execute_into(const std::string& statement,
                                   const std::optional<std::string>& database,
                                   models::AnswerLines& lines) const override;
  void write_line_protocol(const std::string& database, const std::string& lines) const override;
  StatementClientHandle ending_by(utils::Deadline deadline) const override;
  bool is_iotdb() const override;
  std::optional<std::chrono::seconds> query_timeout() const override;

 private:
  database::DatabaseClientHandle client_;
  std::optional<utils::Deadline> deadline_;
};

// The statement client over the live client of a connection the service's manager holds; throws
// with the manager's text when there is none.
QueryExecutor::ClientLookup statement_client_lookup(const ConnectionService& connections);

}  // namespace quorvanta::services
