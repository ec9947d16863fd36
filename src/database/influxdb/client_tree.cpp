// The data-source tree below the connection node of a connection served by a driver.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/influxdb/client.hpp"
#include "database/influxdb/tree_nodes.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kUnifiedClient);

namespace quorvanta::database {
namespace {

using models::TreeNode;
using models::TreeNodeType;

// The value under key, or under fallback only when key is absent; it counts only as a
// non-empty text.
std::optional<std::string> metadata_name(const boost::json::object& metadata, std::string_view key,
                                         std::string_view fallback) {
  // A key that is present blocks the fallback even when its value is unusable: {"database": "",
  // "databaseName": "x"} gives nullopt, while {"databaseName": "x"} gives x.
  const boost::json::value* value = metadata.if_contains(key);
  if (value == nullptr) value = metadata.if_contains(fallback);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

struct MeasurementRef {
  std::string database;
  std::string measurement;
};

// Both names are required; metadata that is not an object, or that yields only one of them, gives
// nullopt. The keys read here are those add_location and kListedMeasurementFacts provide, so the
// three must change together.
std::optional<MeasurementRef> measurement_from(const boost::json::value& metadata) {
  const auto* object = metadata.if_object();
  if (object == nullptr) return std::nullopt;
  auto database = metadata_name(*object, "database", "databaseName");
  auto measurement = metadata_name(*object, "measurement", "tableName");
  if (!database || !measurement) return std::nullopt;
  return MeasurementRef{std::move(*database), std::move(*measurement)};
}

// The form of a JSON value in debug log lines: String("x"), Number(1), Object {"k": Bool(true)}.
void append_debug(std::string& out, const boost::json::value& v) {
  // Arrays and objects recurse into their members, so {"a": [1, null]} comes out as Object {"a":
  // Array [Number(1), Null]}.
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "Null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "Bool(true)" : "Bool(false)";
      break;
    case boost::json::kind::int64:
      out += fmt::format("Number({})", v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += fmt::format("Number({})", v.get_uint64());
      break;
    case boost::json::kind::double_:
      out += "Number(";
      json::append_double(out, v.get_double());
      out += ')';
      break;
    case boost::json::kind::string:
      out += "String(" + text::debug_quote(v.get_string()) + ")";
      break;
    case boost::json::kind::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : v.get_array()) {
        // The separator goes before each item but the first, which leaves no trailing comma and
        // makes an empty array "Array []".
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += "Object {";
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += text::debug_quote(member.key());
        out += ": ";
        append_debug(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

std::string debug_form(const boost::json::value& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// The database named by a database node id: the last "/"-segment after its "db_".
std::optional<std::string> database_from_id(const std::string& parent_id) {
  // For "c1/db_metrics" the last segment is "db_metrics" and the result "metrics". An id without a
  // slash is taken whole; a segment without the prefix gives nullopt.
  const std::size_t slash = parent_id.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(parent_id)
                                    : std::string_view(parent_id).substr(slash + 1);
  if (!last.starts_with("db_")) return std::nullopt;
  return std::string(last.substr(3));
}

// A listed measurement's place: its database under two keys and its own name under two.
constexpr models::TreeNodeFact kListedMeasurementFacts[] = {
    {"database", models::TreeNodeFact::From::Place},
    {"databaseName", models::TreeNodeFact::From::Place},
    {"measurement", models::TreeNodeFact::From::Name},
    {"tableName", models::TreeNodeFact::From::Name},
};

// Writes the same four entries that listed measurements get from kListedMeasurementFacts, here as
// real metadata. Each name stands under both the main and the fallback key of measurement_from, so
// either spelling finds it.
void add_location(TreeNode& node, std::string_view database, std::string_view measurement) {
  node.metadata["database"] = database;
  node.metadata["databaseName"] = database;
  node.metadata["measurement"] = measurement;
  node.metadata["tableName"] = measurement;
}

void add_location(TreeNode& node, const MeasurementRef& ref) {
  add_location(node, ref.database, ref.measurement);
}

// The id extends the parent's: tag host under "c1/measurement_metrics_cpu" becomes
// "c1/measurement_metrics_cpu/tag_host". The same tag under another parent therefore gets a
// different id.
TreeNode tag_node(const std::string& parent_id, const MeasurementRef& ref, const std::string& tag) {
  TreeNode node = TreeNode::make(fmt::format("{}/tag_{}", parent_id, tag), tag, TreeNodeType::Tag);
  node.parent_id = parent_id;
  node.is_leaf = true;
  add_location(node, ref);
  node.metadata["tag"] = tag;
  node.metadata["tagName"] = tag;
  return node;
}

// new_field_node builds the node from the name and the type's word; only the field name and the
// location are added to its metadata here.
TreeNode field_node(const std::string& parent_id, const MeasurementRef& ref,
                    const models::FieldInfo& field) {
  TreeNode node =
      new_field_node(parent_id, field.name, std::string(field_type_word(field.field_type)));
  node.metadata["field"] = field.name;
  add_location(node, ref);
  return node;
}

}  // namespace

// The kind decides where the target comes from: a connection needs none, a database is read from
// the node's id, and measurements and groups are read from metadata. An unknown kind or missing
// input is logged and gives an empty list, while driver errors reach the caller.
std::vector<TreeNode> UnifiedInfluxDBClient::driver_tree_children(
    const std::string& parent_id, const std::string& node_kind,
    const std::optional<boost::json::value>& metadata) const {
  QLOG_DEBUG("获取树节点子节点: {} ({})", parent_id, node_kind);
  std::vector<TreeNode> children;

  if (node_kind == "connection") {
    QLOG_INFO("为连接节点获取数据库列表");
    const std::vector<std::string> databases = driver_list_databases();
    QLOG_INFO("获取到 {} 个数据库", databases.size());
    for (const auto& name : databases) {
      // A leading underscore alone marks a system database, as in "_internal". It stays
      // expandable, because the next branch lists tables for both database kinds.
      const bool system = name.starts_with('_');
      TreeNode node =
          TreeNode::make(fmt::format("{}/db_{}", config_.id, name), name,
                         system ? TreeNodeType::SystemDatabase : TreeNodeType::Database);
      node.parent_id = parent_id;
      node.is_expandable = true;
      node.metadata["database"] = name;
      node.metadata["is_system"] = system;
      children.push_back(std::move(node));
    }
    return children;
  }

  if (node_kind == "database" || node_kind == "system_database") {
    // The name comes from the id alone; metadata passed with a database node is not consulted.
    const auto database = database_from_id(parent_id);
    if (!database) {
      QLOG_WARN("无法从 parent_node_id 提取数据库名: {}", parent_id);
      return children;
    }
    QLOG_INFO("为数据库 {} 获取表列表", *database);
    std::vector<std::string> tables = driver_list_measurements(*database);
    QLOG_INFO("获取到 {} 个表", tables.size());
    // Each node is built where it stays, its texts moved in rather than copied.
    children.reserve(tables.size());
    // Built once for the whole list. With connection c1 and database metrics, table cpu gets
    // "c1/measurement_metrics_cpu"; including the database keeps equal table names in two
    // databases apart.
    const std::string prefix = fmt::format("{}/measurement_{}_", config_.id, *database);
    for (auto& table : tables) {
      // The space reserved above means adding a node does not move the earlier ones.
      TreeNode& node = children.emplace_back();
      node.id.reserve(prefix.size() + table.size());
      node.id.append(prefix).append(table);
      node.node_type = TreeNodeType::Measurement;
      node.parent_id = parent_id;
      node.is_expandable = true;
      // The four location entries are described by one shared constant table instead of being
      // stored in each node: place supplies the database and name the measurement.
      node.facts = kListedMeasurementFacts;
      node.place = *database;
      // This must come after the table name is appended to the id, because the move leaves table
      // without its text.
      node.name = std::move(table);
    }
    return children;
  }

  // A measurement node wants both lists and each group node just one. A kind that wants neither is
  // unsupported and stops here, before metadata is looked at.
  const bool tags_wanted = node_kind == "measurement" || node_kind == "tag_group";
  const bool fields_wanted = node_kind == "measurement" || node_kind == "field_group";
  if (!tags_wanted && !fields_wanted) {
    QLOG_WARN("不支持的节点类型: {}", node_kind);
    return children;
  }

  // Each branch below either fills this or returns, so the fetches further down can dereference it
  // without a check. Since measurement is handled first, the tags_wanted branch serves only
  // tag_group and the last one only field_group.
  std::optional<MeasurementRef> ref;
  if (node_kind == "measurement") {
    QLOG_INFO("为测量节点获取 Tags 和 Fields");
    if (!metadata) {
      QLOG_WARN("measurement 节点缺少 metadata: {}", parent_id);
      return children;
    }
    ref = measurement_from(*metadata);
    if (!ref) {
      QLOG_WARN("无法从 metadata 获取数据库名或测量名: {}", debug_form(*metadata));
      return children;
    }
    QLOG_DEBUG("从 metadata 解析测量节点: database={}, measurement={}", ref->database,
               ref->measurement);
  } else if (tags_wanted) {
    QLOG_INFO("为 Tags 分组节点获取标签列表");
    if (!metadata) {
      QLOG_WARN("Tags 分组节点没有元数据");
      return children;
    }
    ref = measurement_from(*metadata);
    if (!ref) {
      QLOG_WARN("Tags 分组节点缺少必要的元数据");
      return children;
    }
    QLOG_DEBUG("获取标签: database={}, measurement={}", ref->database, ref->measurement);
  } else {
    QLOG_INFO("为 Fields 分组节点获取字段列表");
    if (!metadata) {
      QLOG_WARN("Fields 分组节点没有元数据");
      return children;
    }
    ref = measurement_from(*metadata);
    if (!ref) {
      QLOG_WARN("Fields 分组节点缺少必要的元数据");
      return children;
    }
    QLOG_DEBUG("获取字段: database={}, measurement={}", ref->database, ref->measurement);
  }

  // Tags are fetched before fields, so they come first among a measurement's children.
  if (tags_wanted) {
    try {
      const auto tags = driver_tag_keys(ref->database, ref->measurement);
      for (const auto& tag : tags) children.push_back(tag_node(parent_id, *ref, tag.name));
      QLOG_INFO("获取到 {} 个标签", tags.size());
    } catch (const std::exception& e) {
      // A refusal is the node's answer, not an empty list.
      QLOG_WARN("获取标签列表失败: {}", e.what());
      // The bare throw keeps the exception's original type. For a measurement it also means the
      // fields are not requested.
      throw;
    }
  }
  if (fields_wanted) {
    try {
      const auto fields = driver_field_keys(ref->database, ref->measurement);
      for (const auto& field : fields) children.push_back(field_node(parent_id, *ref, field));
      QLOG_INFO("获取到 {} 个字段", fields.size());
    } catch (const std::exception& e) {
      // A refusal is the node's answer, not an empty list.
      QLOG_WARN("获取字段列表失败: {}", e.what());
      // Leaving by exception discards the tag nodes already gathered, so a measurement node gets
      // both lists or an error, not half of its children.
      throw;
    }
  }
  if (node_kind == "measurement")
    QLOG_INFO("为测量节点创建了 {} 个子节点（tags + fields）", children.size());
  return children;
}

}  // namespace quorvanta::database
