/*
 * Checks how a version detection report is read from JSON: error_message may be absent, an unknown
 * member is passed over, and a missing or negative value is refused with json::JsonError.
 */
#include "services/connections/database_version_detector.hpp"

#include <gtest/gtest.h>

#include "models/detection.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {
namespace {

TEST(VersionDetectionResult, ReadsBackWithTheRequiredMembersOnly) {
  const auto report = json::read<models::VersionDetectionResult>(
      R"({"success": true, "detection_time_ms": 3, "tried_methods": ["influxdb1_ping"],
          "version_info": {"database_type": "InfluxDB", "version": "1.8.10", "major_version": 1,
          "minor_version": 8, "patch_version": 10, "detected_type": "influxdb1",
          "api_endpoints": [], "supported_features": [], "extra": 1}})");
  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(report.version_info);
  EXPECT_EQ(report.version_info->patch_version, 10u);
  EXPECT_FALSE(report.error_message);
  // One rule is broken per text: no tried_methods, no detection_time_ms, a major_version of -1,
  // and a version_info without patch_version. The text is streamed into the message so that a
  // failure shows which one was accepted.
  for (const char* text : {
           R"({"success": true, "detection_time_ms": 3})",
           R"({"success": true, "tried_methods": []})",
           R"({"success": true, "detection_time_ms": 3, "tried_methods": [], "version_info":
               {"database_type": "InfluxDB", "version": "1", "major_version": -1,
                "minor_version": 0, "patch_version": 0, "detected_type": "x",
                "api_endpoints": [], "supported_features": []}})",
           R"({"success": true, "detection_time_ms": 3, "tried_methods": [], "version_info":
               {"database_type": "InfluxDB", "version": "1", "major_version": 1,
                "minor_version": 0, "detected_type": "x", "api_endpoints": [],
                "supported_features": []}})",
       })
    EXPECT_THROW(json::read<models::VersionDetectionResult>(text), json::JsonError) << text;
}

}  // namespace
}  // namespace quorvanta::services
