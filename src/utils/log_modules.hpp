#pragma once
// The fixed module names of the log: what log files show and filters name for records that keep
// a name of their own whichever file writes them. Each name is declared here once; a .cpp names
// one as its target, QLOG_TARGET(quorvanta::log_modules::kUpdater), or for a single line,
// QV_LOG_AS(log_modules::kUpdater, Info, ...). tests/tools/check_log_targets.py reads this table
// and accepts exactly these names, each an `inline constexpr char kName[] = "...";`.

namespace quorvanta::log_modules {

// The program itself: start-up, its window and menus, crash reports.
inline constexpr char kProgram[] = "Quorvanta";
inline constexpr char kConfig[] = "Quorvanta::config";
inline constexpr char kUpdater[] = "Quorvanta::updater";
inline constexpr char kLogger[] = "Quorvanta::utils::logger";
inline constexpr char kHttpClient[] = "Quorvanta::utils::http_client";

// Database clients and drivers.
inline constexpr char kClient[] = "Quorvanta::database::client";
inline constexpr char kUnifiedClient[] = "Quorvanta::database::influxdb_client";
inline constexpr char kV1Driver[] = "Quorvanta::database::influxdb::v1_driver";
inline constexpr char kV2Driver[] = "Quorvanta::database::influxdb::v2_driver";
inline constexpr char kV3Driver[] = "Quorvanta::database::influxdb::v3_driver";
inline constexpr char kDetector[] = "Quorvanta::database::influxdb::detector";
inline constexpr char kIoTDBClient[] = "Quorvanta::database::iotdb_official_client";
inline constexpr char kS3Client[] = "Quorvanta::database::s3_client";
inline constexpr char kObjectStorage[] = "Quorvanta::database::s3_database_client";

// Command families.
inline constexpr char kDatabase[] = "Quorvanta::commands::database";
inline constexpr char kDataExport[] = "Quorvanta::commands::data_export";
inline constexpr char kDataWrite[] = "Quorvanta::commands::data_write";
inline constexpr char kQuery[] = "Quorvanta::commands::query";
inline constexpr char kPerformance[] = "Quorvanta::commands::performance";
inline constexpr char kMultiSourcePerformance[] = "Quorvanta::commands::multi_source_performance";
inline constexpr char kSettings[] = "Quorvanta::commands::settings";
inline constexpr char kSystem[] = "Quorvanta::commands::system";
inline constexpr char kUserExperience[] = "Quorvanta::commands::user_experience";

// Services.
inline constexpr char kConnectionService[] = "Quorvanta::services::connections::connection_service";
inline constexpr char kVersionDetection[] =
    "Quorvanta::services::connections::database_version_detector";
inline constexpr char kPortManager[] = "Quorvanta::services::local_servers::port_manager";

}  // namespace quorvanta::log_modules
