/*
 * Tells a client's kind and takes rows and cells out of query answers, with an empty or null
 * result where the answer holds no data.
 */
#include "services/admin/answer_cells.hpp"

#include "database/client.hpp"

namespace quorvanta::services::answer_cells {

bool is_iotdb(const database::DatabaseClient& client) {
  return client.db_type() == models::DbType::IoTDB;
}
bool is_object_storage(const database::DatabaseClient& client) {
  return client.db_type() == models::DbType::ObjectStorage;
}

std::vector<models::Row> first_series_rows(const models::QueryResult& result) {
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return {};
  // The rows are copied, so the answer may be a temporary, as it is in rows_or_empty.
  return result.results[0].series->front().values;
}

std::vector<models::Row> rows_or_empty(const database::DatabaseClient& client,
                                       const std::string& statement,
                                       const std::optional<std::string>& database) {
  try {
    return first_series_rows(client.execute_client_query(statement, database));
  } catch (const std::exception&) {
    return {};
  }
}

const boost::json::value* cell(const models::Row& row, std::size_t i) {
  // Null means the row is too short; a cell that holds a JSON null still gives a pointer.
  return i < row.size() ? &row[i] : nullptr;
}

}  // namespace quorvanta::services::answer_cells
