/*
 * Pairs the members of the server structure records with their JSON keys, one table per record,
 * and hands each table to the macro that implements its JSON support. The key style differs
 * between the tables, so a key cannot be derived from its member's name.
 */
#include "models/structure.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

// The last key is "default", a C++ keyword, which is why the member has another name.
constexpr auto kRetentionFields = std::make_tuple(
    field("name", &RetentionPolicy::name), field("duration", &RetentionPolicy::duration),
    field("shardGroupDuration", &RetentionPolicy::shard_group_duration),
    field("replicaN", &RetentionPolicy::replica_n), field("default", &RetentionPolicy::is_default));

constexpr auto kTagFields =
    std::make_tuple(field("name", &TagInfo::name), field("values", &TagInfo::values),
                    field("cardinality", &TagInfo::cardinality));

// Unlike the neighbouring tables, this one has keys in snake case.
constexpr auto kFieldFields =
    std::make_tuple(field("name", &FieldInfo::name), field("field_type", &FieldInfo::field_type),
                    field("last_value", &FieldInfo::last_value));

// The keys are in camel case while the members are in snake case.
constexpr auto kBucketFields = std::make_tuple(
    field("id", &BucketInfo::id), field("name", &BucketInfo::name),
    field("orgId", &BucketInfo::org_id), field("orgName", &BucketInfo::org_name),
    field("retentionPeriod", &BucketInfo::retention_period),
    field("description", &BucketInfo::description), field("createdAt", &BucketInfo::created_at),
    field("updatedAt", &BucketInfo::updated_at));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::RetentionPolicy, "RetentionPolicy", kRetentionFields)
QV_JSON_RECORD_IMPL(quorvanta::models::TagInfo, "TagInfo", kTagFields)
QV_JSON_RECORD_IMPL(quorvanta::models::FieldInfo, "FieldInfo", kFieldFields)
QV_JSON_RECORD_IMPL(quorvanta::models::BucketInfo, "BucketInfo", kBucketFields)
