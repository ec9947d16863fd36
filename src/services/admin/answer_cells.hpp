#pragma once
// Reading the answers the database summaries and the metadata export ask for.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "models/query_result.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services::answer_cells {

bool is_iotdb(const database::DatabaseClient& client);
bool is_object_storage(const database::DatabaseClient& client);

// The values rows of the first series of the first item; empty when there are none.
std::vector<models::Row> first_series_rows(const models::QueryResult& result);
// The first series' rows of the statement's answer; empty when it fails.
std::vector<models::Row> rows_or_empty(const database::DatabaseClient& client,
                                       const std::string& statement,
                                       const std::optional<std::string>& database);
// The cell at the position, when the row holds one.
const boost::json::value* cell(const models::Row& row, std::size_t i);

}  // namespace quorvanta::services::answer_cells
