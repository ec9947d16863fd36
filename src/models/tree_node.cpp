#include "models/tree_node.hpp"

#include <boost/json/value.hpp>

#include "utils/json/writer.hpp"
#include "utils/memory.hpp"

namespace quorvanta::models {

namespace {

constexpr std::array<std::string_view, kTreeNodeTypeCount> kDisplayNames = {
    "Connection",
    "Database",
    "SystemDatabase",
    "RetentionPolicy",
    "Series",
    "ContinuousQuery",
    "Shard",
    "ShardGroup",
    "User1x",
    "Privilege",
    "Organization",
    "Bucket",
    "SystemBucket",
    "Task",
    "Dashboard",
    "Cell",
    "Variable",
    "Check",
    "NotificationRule",
    "NotificationEndpoint",
    "Scraper",
    "Telegraf",
    "Authorization",
    "User2x",
    "Label",
    "Database3x",
    "Schema",
    "Table",
    "Column",
    "Index",
    "Partition",
    "View",
    "MaterializedView",
    "Function3x",
    "Procedure",
    "Trigger3x",
    "Namespace",
    "StorageGroup",
    "Device",
    "Timeseries",
    "AlignedTimeseries",
    "Template",
    "Function",
    "Trigger",
    "User",
    "DataNode",
    "ConfigNode",
    "SystemInfo",
    "VersionInfo",
    "StorageEngineInfo",
    "ClusterInfo",
    "SchemaTemplate",
    "DataType",
    "Encoding",
    "Compression",
    "AttributeGroup",
    "Measurement",
    "FieldGroup",
    "TagGroup",
    "Field",
    "Tag",
    "StorageGroupManagement",
    "TimeseriesManagement",
    "FunctionGroup",
    "ConfigManagement",
    "VersionManagement",
    "StorageBucket",
    "Folder",
    "File"};

}  // namespace

std::string_view tree_node_display_name(TreeNodeType type) {
  return kDisplayNames[static_cast<std::size_t>(type)];
}

std::string_view tree_node_serialised_name(TreeNodeType type) { return json::enum_name(type); }

std::optional<TreeNodeType> tree_node_type_from_serialised(std::string_view name) {
  const auto& names = json::EnumNames<TreeNodeType>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<TreeNodeType>(i);
  }
  return std::nullopt;
}

std::optional<TreeNodeType> tree_node_type_from_display(std::string_view name) {
  for (std::size_t i = 0; i < kDisplayNames.size(); ++i) {
    if (kDisplayNames[i] == name) return static_cast<TreeNodeType>(i);
  }
  return std::nullopt;
}

TreeNode TreeNode::make(std::string id, std::string name, TreeNodeType type) {
  TreeNode node;
  node.id = std::move(id);
  node.name = std::move(name);
  node.node_type = type;
  return node;
}

namespace {

// About what a node's JSON form takes: its texts, its facts and the fixed keys and flags.
std::size_t written_size(const TreeNode& node) {
  std::size_t size = 160 + node.id.size() + node.name.size() +
                     (node.parent_id ? node.parent_id->size() : 0);
  for (const auto& member : node.metadata) {
    size += member.key().size() + 6;
    if (member.value().is_string()) size += member.value().get_string().size();
    else size += 16;
  }
  for (const auto& child : node.children) size += written_size(child);
  return size;
}

}  // namespace

std::string write_tree_nodes(const std::vector<TreeNode>& nodes) {
  std::size_t size = 2;
  for (const auto& node : nodes) size += written_size(node);
  json::Writer w;
  // A large list goes into a buffer an earlier large answer left, its pages already there.
  w.buffer() = utils::take_text_buffer(size);
  w.buffer().reserve(size);
  json::Traits<std::vector<TreeNode>>::write(w, nodes);
  return std::move(w).str();
}

std::string describe_tree_nodes(const std::vector<TreeNode>& nodes) {
  std::string out;
  for (const auto& node : nodes) {
    if (!out.empty()) out += ", ";
    out += node.name;
    out += " (";
    out += tree_node_display_name(node.node_type);
    out += ')';
  }
  return out;
}

}  // namespace quorvanta::models

void quorvanta::json::Traits<quorvanta::models::TreeNode>::write(Writer& w,
                                                                 const models::TreeNode& v) {
  w.begin_object();
  w.key("id");
  w.string(v.id);
  w.key("name");
  w.string(v.name);
  w.key("nodeType");
  w.string(json::enum_name(v.node_type));
  w.key("parentId");
  Traits<std::optional<std::string>>::write(w, v.parent_id);
  if (!v.children.empty()) {
    w.key("children");
    Traits<std::vector<models::TreeNode>>::write(w, v.children);
  }
  w.key("isLeaf");
  w.boolean(v.is_leaf);
  w.key("isSystem");
  w.boolean(v.is_system);
  w.key("isExpandable");
  w.boolean(v.is_expandable);
  w.key("isExpanded");
  w.boolean(v.is_expanded);
  w.key("isLoading");
  w.boolean(v.is_loading);
  w.key("metadata");
  w.object(v.metadata);
  w.end_object();
}
