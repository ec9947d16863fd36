#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "database/influxdb/version_probe.hpp"
#include "models/detection.hpp"
#include "services/connections/database_version_detector.hpp"
#include "unit/app/call_command.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services {
namespace {

using ::testing::HasSubstr;

TEST(DetectionSuggestions, ByDetectedKind) {
  base::Runtime runtime{1, 2};
  app::ServiceRegistry services;
  app::Dispatcher dispatcher(commands::command_table(), services, runtime);
  const auto suggest = [&](const std::string& kind, const std::string& version, bool success = true,
                           bool listed = false) {
    models::VersionDetectionResult report;
    report.success = success;
    report.version_info = database::influxdb::build_version_info(version, kind);
    report.tried_methods = {"influxdb1_ping"};
    if (listed) {
      report.first_database = "telemetry";
      report.first_organization = "acme";
      report.first_bucket = "b000";
    }
    return test_support::call_command(
        dispatcher, "generate_connection_config_suggestions",
        json::parse_value(fmt::format(R"({{"detectionResult": {}}})", json::write(report))));
  };
  // Names come only from what the server listed; nothing listed leaves the field out.
  struct Case {
    std::string kind, version, answer;
    bool listed = false;
  };
  for (
      const Case& c : std::vector<Case>{
          {"influxdb1", "1.8.10",
           R"({"auth_method":"basic","default_database":"telemetry","detected_type":"influxdb1",)"
           R"("performance_tips":["使用批量写入提高性能","合理设置保留策略","避免使用 SELECT * 查询"],)"
           R"("query_language":"InfluxQL","required_fields":["username","password","database"],)"
           R"("version":"1.8.10"})",
           true},
          {"influxdb1", "1.8.10",
           R"({"auth_method":"basic","detected_type":"influxdb1",)"
           R"("performance_tips":["使用批量写入提高性能","合理设置保留策略","避免使用 SELECT * 查询"],)"
           R"("query_language":"InfluxQL","required_fields":["username","password","database"],)"
           R"("version":"1.8.10"})"},
          {"influxdb2", "v2.7.4",
           R"({"auth_method":"token","default_bucket":"b000","default_org":"acme",)"
           R"("detected_type":"influxdb2","performance_tips":["使用 Flux 查询语言获得更好的性能",)"
           R"("合理设置存储桶的保留策略","使用聚合函数减少数据传输"],"query_language":"Flux",)"
           R"("required_fields":["token","org","bucket"],"version":"v2.7.4"})",
           true},
          {"influxdb2", "v2.7.4",
           R"({"auth_method":"token",)"
           R"("detected_type":"influxdb2","performance_tips":["使用 Flux 查询语言获得更好的性能",)"
           R"("合理设置存储桶的保留策略","使用聚合函数减少数据传输"],"query_language":"Flux",)"
           R"("required_fields":["token","org","bucket"],"version":"v2.7.4"})"},
          {"influxdb3", "3.0.1",
           R"({"auth_method":"token","default_database":"telemetry","detected_type":"influxdb3",)"
           R"("performance_tips":[],"query_language":"SQL","required_fields":["token","database"],)"
           R"("version":"3.0.1"})",
           true},
          {"iotdb", "1.x.x",
           R"({"auth_method":"basic","default_database":"root","detected_type":"iotdb",)"
           R"("performance_tips":["使用时间范围查询提高性能","合理设计时间序列路径","使用聚合查询减少数据量"],)"
           R"("query_language":"SQL","required_fields":["username","password"],"version":"1.x.x"})"},
          {"INFLUXDB1", "1.8.10",
           R"({"detected_type":"INFLUXDB1","performance_tips":[],"version":"1.8.10"})"},
      }) {
    const auto r = suggest(c.kind, c.version, true, c.listed);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, c.answer) << c.kind;
  }
  EXPECT_EQ(
      test_support::call_command(dispatcher, "get_supported_database_types", std::nullopt).json,
      R"(["influxdb1","influxdb2","influxdb3","iotdb"])");
  const auto failed = suggest("influxdb1", "1.8.10", false);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"("无效的检测结果")");
  const auto no_info = test_support::call_command(
      dispatcher, "generate_connection_config_suggestions",
      json::parse_value(R"({"detectionResult": {"success": true, "version_info": null,
                            "detection_time_ms": 1, "tried_methods": []}})"));
  EXPECT_EQ(no_info.json, R"("无效的检测结果")");
  const auto unreadable = test_support::call_command(
      dispatcher, "generate_connection_config_suggestions",
      json::parse_value(R"({"detectionResult": {"success": true, "detection_time_ms": 1}})"));
  EXPECT_FALSE(unreadable.ok);
  EXPECT_THAT(unreadable.json, HasSubstr("tried_methods"));
  runtime.shutdown();
}

}  // namespace
}  // namespace quorvanta::services
