#pragma once
// The table of an InfluxDB 1.x /query answer: the first series of the first statement result.

#include <string>
#include <string_view>
#include <vector>

#include "models/query_result.hpp"

namespace quorvanta::database::influxdb {

struct V1Table {
  std::vector<std::string> columns;
  std::vector<models::Row> rows;
};

// Parses a /query answer body and takes out the columns and rows of results[0].series[0].
// Text that is not JSON throws json::JsonError with the parser's message. A malformed answer
// throws a query-kind models::DatabaseError holding the bare message: no "results" array, a
// first series without a "columns" array, or a first statement result carrying an "error" text.
// An empty "results" or "series" gives an empty table; a column name that is not a text is
// empty; a row that is not an array becomes an empty row.
V1Table decode_v1_query_answer(std::string_view body);

}  // namespace quorvanta::database::influxdb
