#pragma once
// One node of the data-source tree and the vocabulary of node kinds. Nodes are only ever
// written to JSON; every client kind builds them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/json/record.hpp"

namespace quorvanta::models {

enum class TreeNodeType {
  Connection,
  Database,
  SystemDatabase,
  RetentionPolicy,
  Series,
  ContinuousQuery,
  Shard,
  ShardGroup,
  User1x,
  Privilege,
  Organization,
  Bucket,
  SystemBucket,
  Task,
  Dashboard,
  Cell,
  Variable,
  Check,
  NotificationRule,
  NotificationEndpoint,
  Scraper,
  Telegraf,
  Authorization,
  User2x,
  Label,
  Database3x,
  Schema,
  Table,
  Column,
  Index,
  Partition,
  View,
  MaterializedView,
  Function3x,
  Procedure,
  Trigger3x,
  Namespace,
  StorageGroup,
  Device,
  Timeseries,
  AlignedTimeseries,
  Template,
  Function,
  Trigger,
  User,
  DataNode,
  ConfigNode,
  SystemInfo,
  VersionInfo,
  StorageEngineInfo,
  ClusterInfo,
  SchemaTemplate,
  DataType,
  Encoding,
  Compression,
  AttributeGroup,
  Measurement,
  FieldGroup,
  TagGroup,
  Field,
  Tag,
  StorageGroupManagement,
  TimeseriesManagement,
  FunctionGroup,
  ConfigManagement,
  VersionManagement,
  StorageBucket,
  Folder,
  File
};

inline constexpr std::size_t kTreeNodeTypeCount = 69;

// "StorageGroup" for StorageGroup; log lines and some node-type texts use it.
std::string_view tree_node_display_name(TreeNodeType type);
// "storage_group" for StorageGroup; what the JSON carries.
std::string_view tree_node_serialised_name(TreeNodeType type);
// Exact matches only.
std::optional<TreeNodeType> tree_node_type_from_serialised(std::string_view name);
std::optional<TreeNodeType> tree_node_type_from_display(std::string_view name);

// A text fact of a node written among the members of its metadata without a JSON value of its
// own: its key (a plain word of the program's, letters, digits and '_', alive as long as it is)
// and where its value comes from, the node's name or its `place`.
struct TreeNodeFact {
  enum class From : std::uint8_t { Name, Place };
  std::string_view key;
  From from = From::Name;
};

struct TreeNode {
  std::string id;
  std::string name;
  TreeNodeType node_type = TreeNodeType::Connection;
  std::optional<std::string> parent_id;
  std::vector<TreeNode> children;  // left out of the JSON when empty
  bool is_leaf = false;
  bool is_system = false;
  bool is_expandable = false;
  bool is_expanded = false;
  bool is_loading = false;
  boost::json::object metadata;  // member order in the JSON is not fixed
  // Facts written into the metadata beside `metadata`'s own members, under keys of their own:
  // the thousands of nodes of one listing (measurements) carry their place so, with no JSON
  // value and no allocation per fact. The span's facts live as long as the program.
  std::span<const TreeNodeFact> facts;
  std::string place;

  // The metadata with the facts among its members: what the node's JSON form carries.
  boost::json::object full_metadata() const;

  // A childless, collapsed node with the given identity.
  static TreeNode make(std::string id, std::string name, TreeNodeType type);
};

// The compact JSON array of the nodes (their JSON form below), written into a buffer sized for
// it first.
std::string write_tree_nodes(const std::vector<TreeNode>& nodes);

// "name (DisplayName)" of each node joined by ", ", for log lines.
std::string describe_tree_nodes(const std::vector<TreeNode>& nodes);

}  // namespace quorvanta::models

template <>
struct quorvanta::json::EnumNames<quorvanta::models::TreeNodeType> {
  static constexpr std::array<std::string_view, quorvanta::models::kTreeNodeTypeCount> names = {
      "connection",
      "database",
      "system_database",
      "retention_policy",
      "series",
      "continuous_query",
      "shard",
      "shard_group",
      "user1x",
      "privilege",
      "organization",
      "bucket",
      "system_bucket",
      "task",
      "dashboard",
      "cell",
      "variable",
      "check",
      "notification_rule",
      "notification_endpoint",
      "scraper",
      "telegraf",
      "authorization",
      "user2x",
      "label",
      "database3x",
      "schema",
      "table",
      "column",
      "index",
      "partition",
      "view",
      "materialized_view",
      "function3x",
      "procedure",
      "trigger3x",
      "namespace",
      "storage_group",
      "device",
      "timeseries",
      "aligned_timeseries",
      "template",
      "function",
      "trigger",
      "user",
      "data_node",
      "config_node",
      "system_info",
      "version_info",
      "storage_engine_info",
      "cluster_info",
      "schema_template",
      "data_type",
      "encoding",
      "compression",
      "attribute_group",
      "measurement",
      "field_group",
      "tag_group",
      "field",
      "tag",
      "storage_group_management",
      "timeseries_management",
      "function_group",
      "config_management",
      "version_management",
      "storage_bucket",
      "folder",
      "file"};
};

// Write-only: nothing in the core reads a tree node from JSON.
template <>
struct quorvanta::json::Traits<quorvanta::models::TreeNode> {
  static void write(::quorvanta::json::Writer& w, const quorvanta::models::TreeNode& v);
};
