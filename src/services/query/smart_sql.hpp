#pragma once
// Statements generated from a selection in the data-source tree: InfluxQL, or the SQL dialect
// of IoTDB for the kinds that have one. Names taken from the tree are quoted as the dialect
// requires, so a name on the server cannot change what the statement does.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/iotdb/path_grammar.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {

// The bounds of a time_series statement, each an InfluxQL time text or a now() expression.
struct SqlTimeRange {
  std::string start;
  std::string end;
};

// Read for its form only; no statement orders its rows.
struct SqlOrderBy {
  std::string field;
  std::string direction;
};

struct SqlGenerationRequest {
  std::string sql_type;
  std::optional<std::string> database;
  std::optional<std::string> measurement;
  std::optional<std::vector<std::string>> fields;
  std::optional<std::vector<std::string>> tags;
  std::optional<SqlTimeRange> time_range;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<std::string>> group_by;
  std::optional<SqlOrderBy> order_by;
  std::optional<std::string> database_type;
};

struct SqlGenerationResult {
  std::string sql;
  std::string description;
};

// what() is "不支持的 SQL 类型".
class SmartSqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SmartSqlError for a statement kind outside the ten it knows.
SqlGenerationResult generate_smart_sql(const SqlGenerationRequest& request);

// A term of a column or grouping list: *, a number or duration as it is, a function call
// NAME(arg, ...) with each argument treated alike, any other text a quoted identifier.
std::string influxql_term(std::string_view term);
// A time bound: now() and now() plus or minus a duration as they are, else a single-quoted
// literal with a backslash before every ' and \.
std::string influxql_time_bound(std::string_view bound);
using database::iotdb::is_iotdb_node;
using database::iotdb::is_iotdb_path;
// An IoTDB path: nodes split at dots outside backquotes; plain names (letters, digits, _ and
// non-ASCII characters) and backquoted nodes as they are, any other node (wildcards included)
// between backquotes with inner backquotes doubled.
std::string iotdb_path(std::string_view path);
// A term of an IoTDB column list, function calls handled as in influxql_term.
std::string iotdb_term(std::string_view term);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::SqlTimeRange);
QV_JSON_RECORD(quorvanta::services::SqlOrderBy);
QV_JSON_RECORD(quorvanta::services::SqlGenerationRequest);
QV_JSON_RECORD(quorvanta::services::SqlGenerationResult);
