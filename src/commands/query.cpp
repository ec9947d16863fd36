// The statement commands: one statement from the editor, or a batch of them.

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/application.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "database/client.hpp"
#include "services/connection_service.hpp"
#include "services/performance_stats.hpp"
#include "services/query_executor.hpp"
#include "services/query_history.hpp"
#include "utils/memory.hpp"

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;

// Longer limits than this are no limit.
constexpr std::uint64_t kLongestLimit = 100'000'000;  // seconds

// A connection's live client as the statement paths call it. The results only go out as
// command answers, so rows come already written where the client can give them.
class LiveClient final : public services::StatementClient {
 public:
  explicit LiveClient(database::DatabaseClientHandle client,
                      std::optional<utils::Deadline> deadline = std::nullopt)
      : client_(std::move(client)), deadline_(deadline) {}

  models::QueryResult execute(const std::string& statement,
                              const std::optional<std::string>& database) const override {
    return client_->execute_client_query(statement, database, deadline_, models::RowForm::Written);
  }
  void write_line_protocol(const std::string& database, const std::string& lines) const override {
    client_->write_client_line_protocol(database, lines, deadline_);
  }
  services::StatementClientHandle ending_by(utils::Deadline deadline) const override {
    return std::make_shared<LiveClient>(client_,
                                        deadline_ ? std::min(*deadline_, deadline) : deadline);
  }
  bool is_iotdb() const override { return client_->db_type() == models::DbType::IoTDB; }
  std::optional<std::chrono::seconds> query_timeout() const override {
    const auto config = client_->get_config();
    if (!config || config->query_timeout == 0 || config->query_timeout > kLongestLimit)
      return std::nullopt;
    return std::chrono::seconds(config->query_timeout);
  }

 private:
  database::DatabaseClientHandle client_;
  std::optional<utils::Deadline> deadline_;
};

services::QueryExecutor executor_for(CommandContext& c) {
  auto connections = c.service<services::ConnectionService>("connectionService");
  auto settings = c.service<app::SettingsStorage>("settingsStorage");
  auto stats = c.service<services::PerformanceStats>("performanceStats");
  auto history = c.service<services::QueryHistoryStore>("queryHistoryStorage");
  auto lookup = [manager = connections->manager()](const std::string& id) {
    return std::make_shared<LiveClient>(manager->get_connection_client(id));
  };
  return services::QueryExecutor(lookup, std::move(settings), std::move(stats), std::move(history));
}

// The history's file follows every run, however it ended.
struct HistoryFollows {
  CommandContext& c;
  ~HistoryFollows() { keep_later(c, &services::KeptStores::history); }
};

std::string execute_query(CommandContext& c) {
  const services::QueryExecutor executor = executor_for(c);
  const auto request = c.arg<services::QueryRequest>("request");
  // The answer goes into a buffer an earlier large answer left, and the rows' text goes back
  // for the next one.
  std::string out = utils::take_text_buffer();
  try {
    const HistoryFollows follows{c};
    models::QueryResult result = executor.execute_query(request);
    models::serialize_query_result(result, out);
    models::give_back_written_rows(result);
  } catch (const services::QueryError& e) {
    throw CommandError(e.what());
  }
  return out;
}

std::string execute_batch_queries(CommandContext& c) {
  auto connections = c.service<services::ConnectionService>("connectionService");
  auto settings = c.service<app::SettingsStorage>("settingsStorage");
  auto lookup = [manager = connections->manager()](const std::string& id) {
    return std::make_shared<LiveClient>(manager->get_connection_client(id));
  };
  // The batch touches neither statistics nor history; the executor gets stores of its own.
  const services::QueryExecutor executor(lookup, std::move(settings),
                                         std::make_shared<services::PerformanceStats>(),
                                         std::make_shared<services::QueryHistoryStore>());
  const auto request = c.arg<boost::json::value>("request");
  std::string out = "[";
  try {
    bool first = true;
    for (const auto& result : executor.execute_batch(request)) {
      if (!first) out.push_back(',');
      first = false;
      models::serialize_query_result(result, out);
    }
  } catch (const services::QueryError& e) {
    throw CommandError(e.what());
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::vector<app::CommandRow> query_commands() {
  return {
      {"execute_query", execute_query},
      {"execute_batch_queries", execute_batch_queries},
  };
}

}  // namespace quorvanta::commands
