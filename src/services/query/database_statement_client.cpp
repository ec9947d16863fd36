/*
 * Forwards statements and line-protocol writes to a database client, passing along one optional
 * deadline fixed at construction. The lookup builds adapters without a deadline; ending_by derives
 * another with one, and calls made through that one carry it.
 */
#include "services/query/database_statement_client.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "services/connections/connection_service.hpp"

namespace quorvanta::services {

DatabaseStatementClient::DatabaseStatementClient(database::DatabaseClientHandle client,
                                                 std::optional<utils::Deadline> deadline)
    : client_(std::move(client)), deadline_(deadline) {}

models::QueryResult DatabaseStatementClient::execute(
    const std::string& statement, const std::optional<std::string>& database) const {
  return client_->execute_client_query(statement, database, deadline_, models::RowForm::Written);
}

models::QueryResult DatabaseStatementClient::execute_into(
    const std::string& statement, const std::optional<std::string>& database,
    models::AnswerLines& lines) const {
  return client_->execute_client_query(statement, database, deadline_, models::RowForm::Written,
                                       &lines);
}

void DatabaseStatementClient::write_line_protocol(const std::string& database,
                                                  const std::string& lines) const {
  client_->write_client_line_protocol(database, lines, deadline_);
}

StatementClientHandle DatabaseStatementClient::ending_by(utils::Deadline deadline) const {
  // The earlier deadline wins, so repeated calls can shorten the time but not extend it: a client
  // ending at 10 s asked for 30 s still ends at 10 s. This object keeps its own deadline.
  return std::make_shared<DatabaseStatementClient>(
      client_, deadline_ ? std::min(*deadline_, deadline) : deadline);
}

bool DatabaseStatementClient::is_iotdb() const {
  return client_->db_type() == models::DbType::IoTDB;
}

std::optional<std::chrono::seconds> DatabaseStatementClient::query_timeout() const {
  const auto config = client_->get_config();
  // A missing config, zero or a value above kLongestQueryLimit gives nothing; a value equal to the
  // limit is returned.
  if (!config || config->query_timeout == 0 || config->query_timeout > kLongestQueryLimit)
    return std::nullopt;
  return std::chrono::seconds(config->query_timeout);
}

QueryExecutor::ClientLookup statement_client_lookup(const ConnectionService& connections) {
  // Holds what manager() returned, not the service reference, and asks it for the client anew at
  // each lookup.
  return [manager = connections.manager()](const std::string& id) -> StatementClientHandle {
    return std::make_shared<DatabaseStatementClient>(manager->get_connection_client(id));
  };
}

}  // namespace quorvanta::services
