#pragma once
// The tree nodes the children builders of every InfluxDB client kind make alike: fields,
// buckets, measurements and 3.x databases, with the ids and metadata the interface reads.

#include <string>
#include <string_view>

#include "models/structure.hpp"
#include "models/tree_node.hpp"

namespace quorvanta::database {

// "float", "integer", "string" or "boolean": a field's type as field nodes carry it.
std::string_view field_type_word(models::FieldType type);
models::TreeNode new_field_node(const std::string& parent_id, const std::string& field_name,
                                const std::string& field_type);
models::TreeNode new_bucket_node(const std::string& organization, const std::string& bucket,
                                 bool is_system);
models::TreeNode new_measurement_node(const std::string& database, const std::string& measurement);
models::TreeNode new_database3x_node(const std::string& database, bool is_system);

}  // namespace quorvanta::database
