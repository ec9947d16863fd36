#pragma once
// The statements of the canned table queries, the preview and the table export. Every name
// placed into InfluxQL is a quoted identifier; every path placed into an IoTDB statement
// follows the IoTDB path grammar.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/data_transfer/export_error.hpp"

namespace quorvanta::services {

// An IoTDB name outside the path grammar, refused before any statement is sent: what() is
// "无效的存储组路径: {}" or "无效的设备路径: {}", which a command answers behind its own phrase.
class IoTDBPathError : public ExportError {
 public:
  using ExportError::ExportError;
};

constexpr std::string_view kBadGroupPath = "无效的存储组路径: {}";
constexpr std::string_view kBadDevicePath = "无效的设备路径: {}";

// Throws IoTDBPathError with the refusal (kBadGroupPath or kBadDevicePath) unless the path
// follows the path grammar, wildcards allowed: IoTDB statements carry their paths as they are,
// wildcards standing as patterns.
void check_iotdb_path(std::string_view path, std::string_view refusal);

// Every path below an IoTDB storage group as a pattern: root.sg.** for root.sg; a path whose
// last node is ** already is one. Throws IoTDBPathError "无效的存储组路径: {}" unless the path
// follows the path grammar, wildcards allowed.
std::string iotdb_descendants(std::string_view database);

// The statement of one canned table query ("SELECT", "COUNT", "FIRST", "LAST"); throws
// ExportError "不支持的查询类型: {}" for any other kind. On IoTDB the database and the table's
// path must follow the path grammar, wildcards allowed, or IoTDBPathError is thrown; so must
// the table of the preview and of the statistics.
std::string table_query_statement(bool iotdb, const std::string& database, const std::string& table,
                                  const std::string& query_type,
                                  std::optional<std::uint32_t> limit);
std::string preview_statement(bool iotdb, const std::string& table, std::int64_t limit);

// SELECT * FROM "table" ORDER BY time DESC, with " LIMIT n" when given. On IoTDB the table's
// path is found and checked as for the table queries.
std::string export_statement(bool iotdb, const std::string& database, const std::string& table,
                             std::optional<std::uint32_t> limit);

}  // namespace quorvanta::services
