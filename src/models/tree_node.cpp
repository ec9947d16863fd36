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

std::string_view tree_node_serialised_name(TreeNodeType type) {
  return json::enum_name(type);
}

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

std::string_view fact_text(const TreeNode& node, const TreeNodeFact& fact) {
  return fact.from == TreeNodeFact::From::Name ? std::string_view(node.name)
                                               : std::string_view(node.place);
}

// About what a node's JSON form takes: its texts, its facts and the fixed keys and flags.
std::size_t written_size(const TreeNode& node) {
  std::size_t size =
      160 + node.id.size() + node.name.size() + (node.parent_id ? node.parent_id->size() : 0);
  for (const auto& member : node.metadata) {
    size += member.key().size() + 6;
    if (member.value().is_string())
      size += member.value().get_string().size();
    else
      size += 16;
  }
  for (const auto& fact : node.facts) size += fact.key.size() + 6 + fact_text(node, fact).size();
  for (const auto& child : node.children) size += written_size(child);
  return size;
}

// A free object as Writer::object writes it, appended to out.
void append_object(std::string& out, const boost::json::object& object) {
  json::Writer w;
  w.buffer().swap(out);
  w.object(object);
  w.buffer().swap(out);
}

// The node's name as it stands in out already, escaped and quoted: a fact of it is copied.
struct WrittenName {
  std::size_t at = 0;
  std::size_t size = 0;
};

// The metadata's compact JSON form: its members and the facts, keys in byte order as a free
// object is written.
void append_metadata(std::string& out, const TreeNode& node, WrittenName name) {
  constexpr std::size_t kMostFacts = 8;
  if (node.facts.empty()) return append_object(out, node.metadata);
  if (!node.metadata.empty() || node.facts.size() > kMostFacts)
    return append_object(out, node.full_metadata());
  std::array<const TreeNodeFact*, kMostFacts> order{};
  std::size_t n = 0;
  // In key order, those of one key in the order given (a few: sorted by insertion).
  for (const auto& fact : node.facts) {
    std::size_t at = n++;
    for (; at > 0 && fact.key < order[at - 1]->key; --at) order[at] = order[at - 1];
    order[at] = &fact;
  }
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    // The same key twice is written once, with its last value, as an object holds it.
    if (i + 1 < n && order[i + 1]->key == order[i]->key) continue;
    if (!first) out.push_back(',');
    first = false;
    // A fact's key is a plain word: nothing in it to escape.
    out.push_back('"');
    out.append(order[i]->key);
    out.append("\":", 2);
    if (order[i]->from == TreeNodeFact::From::Name)
      out.append(out, name.at, name.size);
    else
      json::append_escaped(out, node.place);
  }
  out.push_back('}');
}

// The node's flags and the key of its metadata as they are written, one text for each of the
// 32 ways the five flags can be set.
std::string_view flags_text(const TreeNode& node) {
  static const std::array<std::string, 32> kTexts = [] {
    constexpr std::string_view kBool[2] = {"false", "true"};
    constexpr std::string_view kKeys[5] = {R"(,"isLeaf":)", R"(,"isSystem":)",
                                           R"(,"isExpandable":)", R"(,"isExpanded":)",
                                           R"(,"isLoading":)"};
    std::array<std::string, 32> texts;
    for (std::size_t set = 0; set < texts.size(); ++set) {
      for (std::size_t flag = 0; flag < 5; ++flag)
        texts[set].append(kKeys[flag]).append(kBool[(set >> flag) & 1]);
      texts[set].append(R"(,"metadata":)");
    }
    return texts;
  }();
  return kTexts[std::size_t(node.is_leaf) | std::size_t(node.is_system) << 1 |
                std::size_t(node.is_expandable) << 2 | std::size_t(node.is_expanded) << 3 |
                std::size_t(node.is_loading) << 4];
}

// The node's compact JSON form, its fixed keys written as they stand rather than one by one.
void append_node(std::string& out, const TreeNode& node) {
  out.append(R"({"id":)");
  json::append_escaped(out, node.id);
  out.append(R"(,"name":)");
  const std::size_t name_at = out.size();
  json::append_escaped(out, node.name);
  const WrittenName written_name{name_at, out.size() - name_at};
  // The kinds' names are plain words: nothing in them to escape.
  out.append(R"(,"nodeType":")");
  out.append(json::enum_name(node.node_type));
  out.append(R"(","parentId":)");
  if (node.parent_id)
    json::append_escaped(out, *node.parent_id);
  else
    out.append("null");
  if (!node.children.empty()) {
    out.append(R"(,"children":[)");
    bool first = true;
    for (const auto& child : node.children) {
      if (!first) out.push_back(',');
      first = false;
      append_node(out, child);
    }
    out.push_back(']');
  }
  out.append(flags_text(node));
  append_metadata(out, node, written_name);
  out.push_back('}');
}

}  // namespace

boost::json::object TreeNode::full_metadata() const {
  boost::json::object out = metadata;
  for (const auto& fact : facts) out[fact.key] = fact_text(*this, fact);
  return out;
}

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
  if (!w.pretty()) {
    models::append_node(w.begin_raw_value(), v);
    return;
  }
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
  if (v.facts.empty())
    w.object(v.metadata);
  else
    w.object(v.full_metadata());
  w.end_object();
}
