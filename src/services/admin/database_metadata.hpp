#pragma once
// A database's structure as one JSON document: its measurements with their keys and its
// retention policies, or an IoTDB storage group's timeseries.

#include <string>

#include <boost/json/value.hpp>

#include "services/data_transfer/export_error.hpp"
#include "utils/time.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services {

// The database's measurements with their keys and its retention policies, an IoTDB storage
// group's timeseries (every one below it, as iotdb_descendants), or the object-storage notice.
// Throws ExportError when the measurement or timeseries listing fails, and
// "获取时间序列失败: 无效的存储组路径: {}" for an IoTDB database outside the path grammar.
boost::json::value collect_database_metadata(const database::DatabaseClient& client,
                                             const std::string& database,
                                             time::Timestamp exported_at);

}  // namespace quorvanta::services
