/*
 * Builds the tree nodes that the InfluxDB clients share, so that ids, parent ids and metadata keys
 * are spelled in one place. Each builder derives the node's id from its parent or its own name and
 * sets the flags the node kind needs. The builders keep no state and send no requests; a caller
 * may replace ids afterwards, as the plain 2.x client does for buckets.
 */
#include "database/influxdb/tree_nodes.hpp"

#include <fmt/format.h>

namespace quorvanta::database {

using models::TreeNode;
using models::TreeNodeType;

std::string_view field_type_word(models::FieldType type) {
  switch (type) {
    case models::FieldType::Float:
      return "float";
    case models::FieldType::Integer:
      return "integer";
    case models::FieldType::String:
      return "string";
    case models::FieldType::Boolean:
      return "boolean";
  }
  // Reached only by a value outside the enumerators; it reads as a float.
  return "float";
}

TreeNode new_field_node(const std::string& parent_id, const std::string& field_name,
                        const std::string& field_type) {
  TreeNode node = TreeNode::make(fmt::format("{}/field_{}", parent_id, field_name), field_name,
                                 TreeNodeType::Field);
  node.parent_id = parent_id;
  node.is_leaf = true;
  node.metadata["field_type"] = field_type;
  node.metadata["fieldName"] = field_name;
  return node;
}

// The id and the parent id hold no connection, so a caller showing several connections must set
// its own. The metadata keeps the bare bucket name, which cannot be split reliably from an id once
// names hold underscores.
TreeNode new_bucket_node(const std::string& organization, const std::string& bucket,
                         bool is_system) {
  TreeNode node = TreeNode::make(fmt::format("bucket_{}_{}", organization, bucket), bucket,
                                 is_system ? TreeNodeType::SystemBucket : TreeNodeType::Bucket);
  node.parent_id = "org_" + organization;
  node.is_expandable = true;
  node.is_system = is_system;
  node.metadata["bucket_name"] = bucket;
  node.metadata["organization"] = organization;
  return node;
}

namespace {

// A measurement's place: its database, and its own name under the three keys it is read by.
constexpr models::TreeNodeFact kMeasurementFacts[] = {
    {"database", models::TreeNodeFact::From::Place},
    {"measurement", models::TreeNodeFact::From::Name},
    {"table", models::TreeNodeFact::From::Name},
    {"tableName", models::TreeNodeFact::From::Name},
};

}  // namespace

TreeNode new_measurement_node(const std::string& database, const std::string& measurement) {
  TreeNode node = TreeNode::make(fmt::format("measurement_{}_{}", database, measurement),
                                 measurement, TreeNodeType::Measurement);
  node.parent_id = database;
  node.is_expandable = true;
  // The facts are one constant table with static storage, so nodes can refer to it; what differs
  // from node to node is the place set next and the name.
  node.facts = kMeasurementFacts;
  node.place = database;
  return node;
}

TreeNode new_database3x_node(const std::string& database, bool is_system) {
  TreeNode node =
      TreeNode::make("db3x_" + database, database,
                     is_system ? TreeNodeType::SystemDatabase : TreeNodeType::Database3x);
  node.is_expandable = true;
  node.is_system = is_system;
  node.metadata["version"] = "3.x";
  return node;
}

}  // namespace quorvanta::database
