/*
 * Gives the detection records their JSON form: each table pairs member names with struct fields,
 * and the macros at the end bind a table to its type. A result holds its version record as a
 * nested object, so both types need a binding.
 */
#include "models/detection.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kVersionInfoFields =
    std::make_tuple(field("database_type", &DatabaseVersionInfo::database_type),
                    field("version", &DatabaseVersionInfo::version),
                    field("major_version", &DatabaseVersionInfo::major_version),
                    field("minor_version", &DatabaseVersionInfo::minor_version),
                    field("patch_version", &DatabaseVersionInfo::patch_version),
                    field("detected_type", &DatabaseVersionInfo::detected_type),
                    field("api_endpoints", &DatabaseVersionInfo::api_endpoints),
                    field("supported_features", &DatabaseVersionInfo::supported_features));

// An optional field without omit_if_absent, such as version_info or error_message, keeps its place
// in the JSON when it is empty; the five marked ones disappear. A missing credentials_accepted
// therefore means that nothing was checked, while false means a refusal.
constexpr auto kResultFields = std::make_tuple(
    field("success", &VersionDetectionResult::success),
    field("version_info", &VersionDetectionResult::version_info),
    field("error_message", &VersionDetectionResult::error_message),
    field("detection_time_ms", &VersionDetectionResult::detection_time_ms),
    field("tried_methods", &VersionDetectionResult::tried_methods),
    field("credentials_notice", &VersionDetectionResult::credentials_notice).omit_if_absent(),
    field("credentials_accepted", &VersionDetectionResult::credentials_accepted).omit_if_absent(),
    field("first_database", &VersionDetectionResult::first_database).omit_if_absent(),
    field("first_organization", &VersionDetectionResult::first_organization).omit_if_absent(),
    field("first_bucket", &VersionDetectionResult::first_bucket).omit_if_absent());

// Username, password and token are optional in the struct, while host and port are plain fields.
// The port is 16 bits wide, so it holds 0 to 65535.
constexpr auto kRequestFields = std::make_tuple(
    field("host", &DetectionRequest::host), field("port", &DetectionRequest::port),
    field("username", &DetectionRequest::username), field("password", &DetectionRequest::password),
    field("token", &DetectionRequest::token));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::DatabaseVersionInfo, "DatabaseVersionInfo",
                    kVersionInfoFields)
QV_JSON_RECORD_IMPL(quorvanta::models::VersionDetectionResult, "VersionDetectionResult",
                    kResultFields)
QV_JSON_RECORD_IMPL(quorvanta::models::DetectionRequest, "DetectionRequest", kRequestFields)
