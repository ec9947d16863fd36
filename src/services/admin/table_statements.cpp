/*
 * Builds query text for two dialects and sends nothing itself. The iotdb flag picks the dialect:
 * table names become checked paths for IoTDB and quoted identifiers for InfluxQL. The table
 * queries and the export join database and table through iotdb_table_path, while the preview takes
 * its table as a complete path.
 */
#include "services/admin/table_statements.hpp"

#include <fmt/format.h>

#include "database/influxdb/v1_driver.hpp"
#include "database/iotdb/path_grammar.hpp"

namespace quorvanta::services {
namespace {

using database::influxdb::quote_identifier;

[[noreturn]] void fail(const std::string& text) {
  throw ExportError(text);
}

// The path of a table below a database: the table itself when it begins with the database.
std::string iotdb_table_path(const std::string& database, const std::string& table) {
  // Checked alone first, so a bad database is refused with the storage group wording instead of as
  // a bad device path.
  check_iotdb_path(database, kBadGroupPath);
  // With database root.sg, table d1 becomes root.sg.d1, while table root.sg.d1 stays as it is. The
  // table is still unchecked here, hence the second check on the result.
  std::string path = table.starts_with(database) ? table : database + "." + table;
  check_iotdb_path(path, kBadDevicePath);
  return path;
}

}  // namespace

void check_iotdb_path(std::string_view path, std::string_view refusal) {
  // The refusal arrives as a parameter, so fmt::runtime is needed; its text may hold one {} place,
  // filled with the path.
  if (!database::iotdb::is_iotdb_path(path, true))
    throw IoTDBPathError(fmt::format(fmt::runtime(refusal), path));
}

std::string iotdb_descendants(std::string_view database) {
  check_iotdb_path(database, kBadGroupPath);
  // Without this case root.sg.** would become root.sg.**.**.
  if (database::iotdb::split_iotdb_path(database).back() == "**") return std::string(database);
  return fmt::format("{}.**", database);
}

std::string table_query_statement(bool iotdb, const std::string& database, const std::string& table,
                                  const std::string& query_type,
                                  std::optional<std::uint32_t> limit) {
  const std::string path = iotdb ? iotdb_table_path(database, table) : quote_identifier(table);
  // The clause brings its own leading space, and a limit of 0 still gives " LIMIT 0". Only SELECT
  // uses it; the other kinds ignore the limit.
  const std::string limit_clause = limit ? fmt::format(" LIMIT {}", *limit) : std::string();
  if (query_type == "SELECT")
    return iotdb ? fmt::format("SELECT * FROM {}{}", path, limit_clause)
                 : fmt::format("SELECT * FROM {} ORDER BY time DESC{}", path, limit_clause);
  if (query_type == "COUNT") return fmt::format("SELECT COUNT(*) FROM {}", path);
  // IoTDB returns rows in ascending time by default, so LIMIT 1 is the earliest row; InfluxQL
  // instead picks the first value of each field.
  if (query_type == "FIRST")
    return iotdb ? fmt::format("SELECT * FROM {} LIMIT 1", path)
                 : fmt::format("SELECT FIRST(*) FROM {}", path);
  if (query_type == "LAST")
    return iotdb ? fmt::format("SELECT * FROM {} ORDER BY time DESC LIMIT 1", path)
                 : fmt::format("SELECT LAST(*) FROM {}", path);
  fail(fmt::format("不支持的查询类型: {}", query_type));
}

std::string preview_statement(bool iotdb, const std::string& table, std::int64_t limit) {
  if (!iotdb) return fmt::format("SELECT * FROM {} LIMIT {}", quote_identifier(table), limit);
  check_iotdb_path(table, kBadDevicePath);
  return fmt::format("SELECT * FROM {} LIMIT {}", table, limit);
}

std::string export_statement(bool iotdb, const std::string& database, const std::string& table,
                             std::optional<std::uint32_t> limit) {
  return fmt::format("SELECT * FROM {} ORDER BY time DESC{}",
                     iotdb ? iotdb_table_path(database, table) : quote_identifier(table),
                     limit ? fmt::format(" LIMIT {}", *limit) : std::string());
}

}  // namespace quorvanta::services
