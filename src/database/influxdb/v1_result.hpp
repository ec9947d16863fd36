#pragma once
// The table of an InfluxDB 1.x /query answer: the first series of the first statement result.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/query_result.hpp"

namespace quorvanta::database::influxdb {

struct V1Table {
  std::vector<std::string> columns;
  std::vector<models::Row> rows;
};

// Bodies of at least this size are parsed into one shared arena (see parse_v1_answer).
inline constexpr std::size_t kV1ArenaThreshold = std::size_t(1) << 20;

// Parses a /query answer body; text that is not JSON throws json::JsonError with the parser's
// message. The values of a body of kV1ArenaThreshold bytes or more live in one arena of large,
// huge-page-advised blocks that is shared by every value taken out of the answer and by their
// copies, and freed when the last of them goes; smaller bodies use the default heap.
boost::json::value parse_v1_answer(std::string_view body);

// Takes the columns and rows of results[0].series[0] out of a parsed answer (rows are moved, no
// cell is copied). A malformed answer throws a query-kind models::DatabaseError holding the bare
// message: no "results" array, a first series without a "columns" array, or a first statement
// result carrying an "error" text. An empty "results" or "series" gives an empty table; a column
// name that is not a text is empty; a row that is not an array becomes an empty row.
V1Table take_v1_table(boost::json::value& answer);

// parse_v1_answer, then take_v1_table.
V1Table decode_v1_query_answer(std::string_view body);

}  // namespace quorvanta::database::influxdb
