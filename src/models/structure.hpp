/*
 * Plain value types without methods; the macros at the end declare their JSON support, whose key
 * tables are in structure.cpp.
 */
#pragma once
// Structure records of a server: retention policies, tag and field keys, InfluxDB 2.x buckets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "models/field_type.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {

struct RetentionPolicy {
  std::string name;
  // Both durations are kept as text and nothing here parses them.
  std::string duration;
  std::string shard_group_duration;
  std::uint32_t replica_n = 0;
  bool is_default = false;
};

struct TagInfo {
  std::string name;
  std::vector<std::string> values;
  // A separate number: nothing here keeps it equal to values.size().
  std::uint64_t cardinality = 0;
};

struct FieldInfo {
  std::string name;
  FieldType field_type = FieldType::Float;
  // An empty optional means no value is held, which is distinct from holding a JSON null.
  std::optional<boost::json::value> last_value;
};

struct BucketInfo {
  std::string id;
  std::string name;
  std::string org_id;
  std::string org_name;
  // Empty is distinct from a period of 0.
  std::optional<std::int64_t> retention_period;  // seconds
  std::optional<std::string> description;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::RetentionPolicy);
QV_JSON_RECORD(quorvanta::models::TagInfo);
QV_JSON_RECORD(quorvanta::models::FieldInfo);
QV_JSON_RECORD(quorvanta::models::BucketInfo);
