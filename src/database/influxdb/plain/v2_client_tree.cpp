// The data-source tree below the connection node of a plain InfluxDB 2.x/3.x connection:
// organisations, their buckets and the measurements of a bucket. A listing the server refuses
// is the node's answer, never an empty list.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/influxdb/plain/v2_client.hpp"
#include "database/influxdb/tree_nodes.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kClient);

namespace quorvanta::database {
namespace {

using models::TreeNode;
using models::TreeNodeType;

// The organisation of an organisation node id: "c1/org_acme", "org_acme" or "acme".
std::string organization_of(const std::string& node_id) {
  const std::size_t slash = node_id.rfind('/');
  std::string last = slash == std::string::npos ? node_id : node_id.substr(slash + 1);
  if (last.size() >= 4 && last.starts_with("org_")) last.erase(0, 4);
  return last;
}

// A "bucket_name" in the metadata decides alone: when it is not a text the result is empty and the
// id is not tried. Without that key an id such as "bucket_acme_cpu" gives "cpu", "bucket_cpu"
// gives "cpu", and an id without the prefix is returned whole.
std::string bucket_of(const std::string& node_id,
                      const std::optional<boost::json::value>& metadata) {
  const auto* object = metadata ? metadata->if_object() : nullptr;
  if (object != nullptr && object->contains("bucket_name")) {
    const auto& value = object->at("bucket_name");
    return value.is_string() ? std::string(value.get_string()) : std::string();
  }
  if (node_id.starts_with("bucket_")) {
    std::string rest = node_id.substr(7);
    const std::size_t underscore = rest.find('_');
    return underscore == std::string::npos ? rest : rest.substr(underscore + 1);
  }
  return node_id;
}

}  // namespace

// The kind picks one listing, and its names become the child nodes in the order the server gave
// them. A listing that throws is logged and thrown on, so the caller can tell a refusal from a
// node without children.
std::vector<TreeNode> InfluxDB2xClient::tree_children_v2(
    const std::string& node_id, const std::string& node_kind,
    const std::optional<boost::json::value>& metadata) const {
  std::vector<TreeNode> children;
  if (node_kind == "connection") {
    QLOG_INFO("为 InfluxDB 2.x 连接节点获取组织列表");
    std::vector<std::string> organizations;
    try {
      organizations = list_organizations_v2();
    } catch (const std::exception& e) {
      QLOG_WARN("获取组织列表失败: {}", e.what());
      throw;
    }
    for (const auto& name : organizations) {
      TreeNode node = TreeNode::make(fmt::format("{}/org_{}", config_.id, name), name,
                                     TreeNodeType::Organization);
      node.is_expandable = true;
      children.push_back(std::move(node));
    }
    return children;
  }

  // The kinds from here on match in any letter case, while "connection" above must be written
  // exactly so.
  const std::string kind = text::to_lower(node_kind);
  if (kind == "organization") {
    const std::string organization = organization_of(node_id);
    std::vector<std::string> buckets;
    try {
      buckets = list_buckets_v2(organization);
    } catch (const std::exception& e) {
      QLOG_WARN("获取存储桶失败: {}", e.what());
      throw;
    }
    for (const auto& name : buckets) {
      TreeNode node = new_bucket_node(organization, name, name.starts_with('_'));
      const auto* stored = node.metadata.if_contains("bucket_name");
      const std::string bucket =
          stored && stored->is_string() ? std::string(stored->get_string()) : node.name;
      // new_bucket_node makes ids without the connection. Putting config_.id in front keeps equal
      // names of two connections apart, and the parent id must equal the id the organisation node
      // got above, as in "c1/org_acme" and "c1/bucket_acme_cpu".
      node.id = fmt::format("{}/bucket_{}_{}", config_.id, organization, bucket);
      node.parent_id = fmt::format("{}/org_{}", config_.id, organization);
      children.push_back(std::move(node));
    }
    return children;
  }

  if (kind == "bucket" || kind == "system_bucket" || kind == "systembucket") {
    const std::string bucket = bucket_of(node_id, metadata);
    QLOG_DEBUG("获取存储桶 {} 的测量值", bucket);
    std::vector<std::string> names;
    try {
      names = list_measurements_flux(bucket);
    } catch (const std::exception& e) {
      QLOG_WARN("获取测量值失败: {}", e.what());
      throw;
    }
    QLOG_DEBUG("存储桶 {} 包含 {} 个测量值", bucket, names.size());
    // The opened node's own id goes in as the parent, so the measurements hang under exactly that
    // node.
    for (const auto& name : names) children.push_back(new_measurement_node(node_id, name));
    return children;
  }

  // An unknown kind is not an error for the caller: it is logged and has no children.
  QLOG_WARN("InfluxDB 2.x 不支持的节点类型: {}", node_kind);
  return children;
}

}  // namespace quorvanta::database
