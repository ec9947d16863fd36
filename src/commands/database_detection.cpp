// The detection commands: which server kind answers at an address, whether the entered settings
// lead to one, the kinds known, the full report, and settings proposed from a report.

#include <string>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "commands/families.hpp"
#include "models/detection.hpp"
#include "services/connections/database_version_detector.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

// Answers the detection commands with JSON text. Three of them pass a request to detect(), which
// runs the shared detector under its lock, and then reduce the same kind of result in different
// ways: to a type name, to a boolean, or to the whole report in an envelope. The suggestions
// command runs no detection; it works from a report that the caller sends in. The function at the
// end pairs the command names with their handlers.
QLOG_TARGET("Quorvanta::commands::database_detection");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using models::DetectionRequest;
using models::VersionDetectionResult;
using services::DatabaseVersionDetector;

// The lock is held for the whole detection, so calls on the same detector run one after another
// and a slow server delays the next caller. Locals are destroyed in reverse order, so the lock is
// released before `detector` goes; keep the two declarations in this order.
VersionDetectionResult detect(CommandContext& c, const DetectionRequest& request) {
  auto detector = c.service<DatabaseVersionDetector>();
  utils::LockGuard lock(detector->lock());
  return detector->run_version_detection(request);
}

// Both halves are needed: the callers dereference version_info after this test, and success alone
// does not prove that it is filled.
bool recognised(const VersionDetectionResult& r) {
  return r.success && r.version_info.has_value();
}

boost::json::array texts(std::initializer_list<const char*> items) {
  boost::json::array out;
  for (const char* item : items) out.emplace_back(item);
  return out;
}

// The proposed settings of a detected kind; keys come out sorted, as a free value writes them.
// Names are only those the server listed during the detection; a field it listed nothing for
// is left out rather than filled with a made-up name.
boost::json::object suggestions_for(const VersionDetectionResult& report) {
  // Dereferenced without a check, so the caller must have made sure that version_info is present.
  // The reference points into `report` and is used only during this call.
  const models::DatabaseVersionInfo& info = *report.version_info;
  boost::json::object out;
  out["detected_type"] = info.detected_type;
  out["version"] = info.version;
  // An absent name leaves its key out altogether, not null, so a reader of the answer has to
  // expect default_database, default_bucket or default_org to be missing.
  const auto listed = [&out](const char* key, const std::optional<std::string>& name) {
    if (name) out[key] = *name;
  };
  const std::string& kind = info.detected_type;
  // The kind is matched by exact, case-sensitive text, so these literals must stay equal to what
  // the detector puts in detected_type.
  if (kind == "influxdb1") {
    listed("default_database", report.first_database);
    out["query_language"] = "InfluxQL";
    out["auth_method"] = "basic";
    out["required_fields"] = texts({"username", "password", "database"});
    out["performance_tips"] =
        texts({"使用批量写入提高性能", "合理设置保留策略", "避免使用 SELECT * 查询"});
  } else if (kind == "influxdb2") {
    listed("default_bucket", report.first_bucket);
    listed("default_org", report.first_organization);
    out["query_language"] = "Flux";
    out["auth_method"] = "token";
    out["required_fields"] = texts({"token", "org", "bucket"});
    out["performance_tips"] = texts({"使用 Flux 查询语言获得更好的性能", "合理设置存储桶的保留策略",
                                     "使用聚合函数减少数据传输"});
  } else if (kind == "influxdb3") {
    listed("default_database", report.first_database);
    out["query_language"] = "SQL";
    out["auth_method"] = "token";
    out["required_fields"] = texts({"token", "database"});
    // The empty array keeps performance_tips present for each kind, so a reader can loop over it
    // without testing for the key.
    out["performance_tips"] = boost::json::array();
  } else if (kind == "iotdb") {
    // "root" is the root of every IoTDB path, not a guess.
    out["default_database"] = "root";
    out["query_language"] = "SQL";
    out["auth_method"] = "basic";
    out["required_fields"] = texts({"username", "password"});
    out["performance_tips"] =
        texts({"使用时间范围查询提高性能", "合理设计时间序列路径", "使用聚合查询减少数据量"});
  } else {
    // An unlisted kind still gets an answer, but only with detected_type, version and an empty
    // tips array; query_language, auth_method and required_fields are missing.
    out["performance_tips"] = boost::json::array();
  }
  return out;
}

// Fills in only host and port and leaves the rest of the request at its defaults, so no
// credentials from the caller take part. The answer is a JSON string, quotes included.
std::string quick_detect_database_type(CommandContext& c) {
  DetectionRequest request;
  request.host = c.arg<std::string>("host");
  request.port = c.arg<std::uint16_t>("port");
  QLOG_INFO("快速检测数据库类型: {}:{}", request.host, request.port);
  const VersionDetectionResult result = detect(c, request);
  // A failed detection is an ordinary answer here, not a command error; a success without version
  // info gives the same "unknown".
  if (!recognised(result)) return json::write(std::string("unknown"));
  QLOG_INFO("快速检测成功: {}", result.version_info->detected_type);
  return json::write(result.version_info->detected_type);
}

// Only the value false in credentials_accepted turns a recognised server into an invalid one. An
// unrecognised server answers false whatever that field holds.
std::string validate_detected_connection(CommandContext& c) {
  const auto request = c.arg<DetectionRequest>("request");
  QLOG_INFO("验证检测到的数据库连接: {}:{}", request.host, request.port);
  const VersionDetectionResult result = detect(c, request);
  // A server that refuses the credentials given is no valid connection, whatever it is.
  const bool valid = recognised(result) && result.credentials_accepted != false;
  QLOG_INFO("连接验证结果: {}", valid);
  // The bare words true and false are already valid JSON, so no writer is needed.
  return std::string(valid ? "true" : "false");
}

// The four names match the branches of suggestions_for; a kind added in one place needs adding in
// the other.
std::string get_supported_database_types(CommandContext&) {
  return json::write_value(texts({"influxdb1", "influxdb2", "influxdb3", "iotdb"}));
}

std::string detect_database_version(CommandContext& c) {
  const auto request = c.arg<DetectionRequest>("request");
  QLOG_INFO("开始检测数据库版本: {}:{}", request.host, request.port);
  const VersionDetectionResult result = detect(c, request);
  if (result.success && result.version_info)
    QLOG_INFO("数据库版本检测成功: {} ({}ms)", result.version_info->version,
              result.detection_time_ms);
  else
    QLOG_DEBUG("数据库版本检测失败: {}", text::debug_option(result.error_message));
  // The outer success is the constant true and error is null even when the detection failed: they
  // describe the command, not the server. A failed detection reads
  // {"success":true,"result":{...},"error":null}, and its own success flag and message sit inside
  // result.
  json::Writer w;
  w.begin_object();
  w.key("success");
  w.boolean(true);
  w.key("result");
  json::Traits<VersionDetectionResult>::write(w, result);
  w.key("error");
  w.null();
  w.end_object();
  // The writer gives up its text here, so nothing may be written to it afterwards.
  return std::move(w).str();
}

std::string generate_connection_config_suggestions(CommandContext& c) {
  const auto report = c.arg<VersionDetectionResult>("detectionResult");
  // The report comes from the caller and may lack version info; this check is what makes the
  // dereference in suggestions_for valid.
  if (!report.success || !report.version_info) throw app::CommandError("无效的检测结果");
  return json::write_value(suggestions_for(report));
}

}  // namespace

// The handlers are local to this file, so this table is how the rest of the program reaches them;
// the strings are the names they are called by.
std::vector<app::CommandRow> database_detection_commands() {
  return {
      {"quick_detect_database_type", quick_detect_database_type},
      {"validate_detected_connection", validate_detected_connection},
      {"get_supported_database_types", get_supported_database_types, app::Runs::Lane},
      {"detect_database_version", detect_database_version},
      {"generate_connection_config_suggestions", generate_connection_config_suggestions},
  };
}

}  // namespace quorvanta::commands
