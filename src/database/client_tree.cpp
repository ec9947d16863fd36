// The two tree operations of DatabaseClient and the bucket, folder and file nodes of object
// storage.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "database/client.hpp"
#include "database/influxdb/tree_nodes.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/overloaded.hpp"
#include "utils/time.hpp"

// Builds the data source tree one level at a time, choosing the code by the kind the client holds.
// The first level is put together here from the server's databases, organisations or storage
// groups; deeper levels are forwarded to the InfluxDB and IoTDB clients, while those of object
// storage are built here. Object storage nodes carry in their metadata the bucket and prefix that
// the caller sends back to open them, so the keys written by the node builders and read by the
// children code must stay the same. IoTDB work holds the slot's mutex from start to end.
QLOG_TARGET(quorvanta::log_modules::kClient);

namespace quorvanta::database {
namespace {

using models::TreeNode;
using models::TreeNodeType;

using utils::Overloaded;

// Step 1 of the 1.x server label: the /health answer of a 2.x or 3.x server.
std::optional<std::string> label_from_health(const InfluxDB1xClient& client) {
  // Any failure in this step gives nothing rather than an error, so that v1_server_label goes on
  // to its next test.
  utils::HttpResponse response;
  try {
    response = client.http_client().get(client.base_url() + "/health");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!response.ok()) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(response.body, ec);
  // The error_code form of parse does not throw on malformed JSON. A body that fails to parse and
  // one that is valid but not an object both end as a null pointer here.
  const auto* object = ec ? nullptr : answer.if_object();
  if (object == nullptr || (!object->contains("name") && !object->contains("message")))
    return std::nullopt;
  // Once the answer has a name or a message, the version only separates 3.x from the rest: "3.0.1"
  // gives "InfluxDB-3.x", while a version that is missing or not a text gives "InfluxDB-2.x".
  const auto* version = object->if_contains("version");
  if (version != nullptr && version->is_string() &&
      std::string_view(version->get_string()).starts_with("3."))
    return "InfluxDB-3.x";
  return "InfluxDB-2.x";
}

// Needs the API token, so without a v2Config no request is sent. Only the success of the status
// counts; the body is not read.
bool bucket_list_answers(const InfluxDB1xClient& client) {
  const auto& v2 = client.config().v2_config;
  if (!v2) return false;
  utils::HttpRequest request;
  request.url = client.base_url() + "/api/v2/buckets";
  request.headers.emplace_back("Authorization", "Token " + v2->api_token);
  try {
    return client.http_client().send(request).ok();
  } catch (const std::exception&) {
    return false;
  }
}

// Uses a statement purely as a test of what the server accepts: the result is dropped, and a
// refusal and a transport failure both count as no.
bool statement_succeeds(const InfluxDB1xClient& client, const std::string& statement) {
  try {
    client.execute_influxql_v1(statement, std::nullopt);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Which server answers: never fails, the last resort is "InfluxDB-unknown".
std::string v1_server_label(const InfluxDB1xClient& client) {
  // The first test that passes gives the label, so the statements go from the most telling to the
  // most widely accepted. A server that accepts SHOW DIAGNOSTICS would accept SHOW DATABASES as
  // well, and asking that first would hide the finer label. A server that fails every test costs
  // up to five requests.
  if (auto label = label_from_health(client)) return *label;
  if (bucket_list_answers(client)) return "InfluxDB-2.x";
  if (statement_succeeds(client, "SHOW DIAGNOSTICS")) return "InfluxDB-1.8+";
  if (statement_succeeds(client, "SHOW STATS")) return "InfluxDB-1.7+";
  if (statement_succeeds(client, "SHOW DATABASES")) return "InfluxDB-1.x";
  return "InfluxDB-unknown";
}

// The database list comes first and its failure ends the whole tree, so the label requests are
// spent only on a server that has already answered. The label cannot fail and is found once for
// all the nodes.
std::vector<TreeNode> v1_top_level(const InfluxDB1xClient& client) {
  QLOG_INFO("生成 InfluxDB 1.x 数据源树");
  std::vector<std::string> databases;
  try {
    databases = client.list_databases_v1();
  } catch (const std::exception& e) {
    QLOG_ERROR("InfluxDB 1.x 获取数据库列表失败: {}", e.what());
    throw;
  }
  QLOG_INFO("InfluxDB 1.x 获取到 {} 个数据库，开始生成树节点", databases.size());

  const std::string label = v1_server_label(client);
  // Reduces the label to the short form kept in each node: "InfluxDB-1.8+" becomes "1.8+", and a
  // label with neither "1.8" nor "1.7" in it, "InfluxDB-unknown" among them, becomes "1.x".
  const char* version = label.find("1.8") != std::string::npos   ? "1.8+"
                        : label.find("1.7") != std::string::npos ? "1.7+"
                                                                 : "1.x";
  std::vector<TreeNode> nodes;
  for (const auto& name : databases) {
    // A leading underscore marks a system database: "_internal" becomes a SystemDatabase node with
    // the id "db__internal".
    const bool system = name.starts_with('_');
    TreeNode node = TreeNode::make("db_" + name, name,
                                   system ? TreeNodeType::SystemDatabase : TreeNodeType::Database);
    node.is_expandable = true;
    node.is_system = system;
    node.metadata["version"] = version;
    QLOG_INFO("创建 InfluxDB 1.x 数据库节点: {} (系统数据库: {})", name, system);
    nodes.push_back(std::move(node));
  }
  QLOG_INFO("InfluxDB 1.x 树节点生成完成，共 {} 个节点", nodes.size());
  return nodes;
}

// Matches the two full names exactly, case included; the underscore rule is the one v1_top_level
// uses.
bool is_v3_system_database(const std::string& name) {
  return name.starts_with('_') || name == "iox_catalog" || name == "information_schema";
}

// Shared by the configured and the detected 3.x branches of v2_top_level. The databases form the
// first level themselves, with no organisation above them.
std::vector<TreeNode> v3_databases(const InfluxDB2xClient& client) {
  std::vector<std::string> names;
  try {
    names = client.list_databases_v3();
  } catch (const std::exception& e) {
    QLOG_ERROR("获取 InfluxDB 3.x 数据库列表失败: {}", e.what());
    throw;
  }
  QLOG_INFO("获取到 {} 个 InfluxDB 3.x 数据库", names.size());
  std::vector<TreeNode> nodes;
  for (const auto& name : names) {
    TreeNode node = new_database3x_node(name, is_v3_system_database(name));
    // A fixed text, whichever branch led here: the detected version is not passed in.
    node.metadata["version"] = "InfluxDB-3.x";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<TreeNode> v2_top_level(const InfluxDB2xClient& client) {
  // The configured version is looked at first, since a match saves the detection request.
  const auto& configured = client.config().version;
  if (configured && (configured->find("3.x") != std::string::npos ||
                     configured->find("3.") != std::string::npos)) {
    QLOG_INFO("根据配置生成 InfluxDB 3.x 数据源树");
    return v3_databases(client);
  }
  std::string version;
  try {
    version = client.detect_version_v2();
  } catch (const std::exception&) {
    // A failed detection does not end the tree: the server is taken for 2.x and its organisations
    // are listed. If that listing fails as well, its error reaches the caller.
    version = "InfluxDB-2.x";
  }
  // Accepts a bare number such as "3.0.1" and a label such as "InfluxDB-3.x". The fallback text
  // set above matches neither, so it goes on to the organisations.
  if ((version.size() >= 2 && version.starts_with("3.")) ||
      version.find("3.x") != std::string::npos) {
    QLOG_INFO("检测到 InfluxDB 3.x，生成简化数据源树");
    return v3_databases(client);
  }
  QLOG_INFO("检测到 InfluxDB 2.x，生成组织-存储桶数据源树");
  std::vector<std::string> organizations;
  try {
    organizations = client.list_organizations_v2();
  } catch (const std::exception& e) {
    QLOG_ERROR("获取组织列表失败: {}", e.what());
    throw;
  }
  QLOG_INFO("获取到 {} 个组织", organizations.size());
  std::vector<TreeNode> nodes;
  for (const auto& name : organizations) {
    TreeNode node = TreeNode::make("org_" + name, name, TreeNodeType::Organization);
    node.is_expandable = true;
    // Holds the detected version text, or the fallback when detection failed.
    node.metadata["version"] = version;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The containers of the IoTDB tree's top level; the storage groups go between the first three
// and the last two.
struct IoTDBContainer {
  // Becomes the node's id. iotdb_container_kind accepts it as well as the name, so a change to
  // either also changes which nodes are recognised as containers.
  std::string_view id;
  std::string_view name;
  TreeNodeType type;
  bool system;
  // Copied into the node's "node_category" metadata.
  std::string_view category;
};
// The order is part of the contract: iotdb_top_level splits this table at index 3, so an entry
// added or moved across that point changes sides around the storage groups, and the split has to
// move with it.
constexpr std::array<IoTDBContainer, 5> kIoTDBContainers{{
    {"SystemInfo", "System Information", TreeNodeType::SystemInfo, true, "info_container"},
    {"VersionInfo", "Version Information", TreeNodeType::VersionInfo, true, "info_container"},
    {"SchemaTemplate", "Schema Templates", TreeNodeType::SchemaTemplate, false,
     "management_container"},
    {"Functions", "Functions", TreeNodeType::Function, false, "management_container"},
    {"Triggers", "Triggers", TreeNodeType::Trigger, false, "management_container"},
}};

TreeNode iotdb_container(const IoTDBContainer& c) {
  TreeNode node = TreeNode::make(std::string(c.id), std::string(c.name), c.type);
  node.is_expandable = true;
  node.is_system = c.system;
  node.metadata["is_container"] = true;
  node.metadata["node_category"] = std::string(c.category);
  return node;
}

// The id is left to the caller because it has two forms: "sg_" and the group's name for a listed
// group, plain "root" for the default node.
TreeNode storage_group_node(std::string id, std::string name) {
  TreeNode node = TreeNode::make(std::move(id), std::move(name), TreeNodeType::StorageGroup);
  node.is_expandable = true;
  return node;
}

// The caller must hold the slot's mutex and keep it for as long as it uses the reference, because
// the lock is what keeps two statements off the session. A slot without a session client ends in
// an error instead of a null dereference.
IoTDBClient& slot_client(IoTDBSlot& slot) QV_REQUIRES(slot.mutex) {
  if (!slot.client) throw ClientError("IoTDB客户端未连接");
  return *slot.client;
}

std::vector<TreeNode> iotdb_top_level(IoTDBSlot& slot) {
  // Taken before the session client is looked up and held through the listing, so another
  // operation on this connection waits until the tree is done.
  utils::LockGuard lock(slot.mutex);
  QLOG_DEBUG("获取IoTDB树节点");
  IoTDBClient& client = slot_client(slot);
  std::vector<TreeNode> nodes;
  for (std::size_t i = 0; i < 3; ++i) nodes.push_back(iotdb_container(kIoTDBContainers[i]));
  // If this throws, the container nodes already collected are dropped: the caller gets an error,
  // not a partial tree.
  const std::vector<std::string> groups = client.list_iotdb_storage_groups();
  for (const auto& group : groups) nodes.push_back(storage_group_node("sg_" + group, group));
  for (std::size_t i = 3; i < kIoTDBContainers.size(); ++i)
    nodes.push_back(iotdb_container(kIoTDBContainers[i]));
  // The default node goes last, after the management containers, not where the groups would be.
  // With no groups the tree has 3 + 2 + 1 = 6 nodes; with two groups it has 3 + 2 + 2 = 7.
  if (groups.empty()) {
    QLOG_DEBUG("没有找到存储组，添加默认root节点");
    nodes.push_back(storage_group_node("root", "root"));
  }
  QLOG_INFO("生成了 {} 个树节点", nodes.size());
  return nodes;
}

// A metadata member as text; anything that is not a JSON text counts as empty.
std::string metadata_text(const std::optional<boost::json::value>& metadata, std::string_view key) {
  // Absent metadata, metadata that is not an object, a missing key and a value of another type all
  // end in the same empty text, so callers have one case to test.
  const auto* object = metadata ? metadata->if_object() : nullptr;
  const auto* value = object ? object->if_contains(key) : nullptr;
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::string rfc3339(time::Timestamp t) {
  return time::format_rfc3339(t, time::Offset::PlusZero);
}

TreeNode bucket_node(const std::string& parent_id, const S3BucketInfo& bucket) {
  TreeNode node = TreeNode::make("bucket_" + bucket.name, bucket.name, TreeNodeType::StorageBucket);
  node.parent_id = parent_id;
  node.is_expandable = true;
  // object_storage_children reads this key when the bucket is opened; without it the bucket would
  // show no children.
  node.metadata["bucket_name"] = bucket.name;
  // Left out when the store gives no date, unlike a file's "etag", which is then present as null.
  if (bucket.creation_date) node.metadata["creation_date"] = rfc3339(*bucket.creation_date);
  return node;
}

// The result is a view into the argument and must not outlive it. Repeated slashes all go: "a//"
// gives "a", and "/" gives an empty view.
std::string_view strip_trailing_slashes(std::string_view prefix) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return prefix;
}

// "logs/app" gives "app", and a path without a slash is returned whole. A trailing slash would
// give an empty name, which is why folder_node strips the prefix first.
std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

TreeNode folder_node(const std::string& parent_id, const std::string& bucket,
                     const std::string& prefix) {
  // For the bucket "b1" and the prefix "logs/app/" the id is "folder_b1_logs/app" and the name
  // shown is "app".
  const std::string_view stripped = strip_trailing_slashes(prefix);
  TreeNode node = TreeNode::make(fmt::format("folder_{}_{}", bucket, stripped),
                                 std::string(last_segment(stripped)), TreeNodeType::Folder);
  node.parent_id = parent_id;
  node.is_expandable = true;
  node.metadata["bucket_name"] = bucket;
  // Keeps the trailing slash that the id and name drop. Listing "logs/app" with the delimiter "/"
  // would return "logs/app/" as a common prefix, the folder itself, instead of its contents.
  node.metadata["prefix"] = prefix;
  return node;
}

TreeNode file_node(const std::string& parent_id, const std::string& bucket,
                   const S3Object& object) {
  // The id takes the whole key, so files with the same last segment in different folders of a
  // bucket stay apart.
  TreeNode node = TreeNode::make(fmt::format("file_{}_{}", bucket, object.key),
                                 std::string(last_segment(object.key)), TreeNodeType::File);
  node.parent_id = parent_id;
  node.is_leaf = true;
  node.metadata["bucket_name"] = bucket;
  node.metadata["key"] = object.key;
  node.metadata["size"] = object.size;
  node.metadata["last_modified"] = rfc3339(object.last_modified);
  if (object.etag)
    node.metadata["etag"] = *object.etag;
  else
    node.metadata["etag"] = nullptr;
  return node;
}

// One page of a bucket level: folders first, then files; only the first page is shown.
std::vector<TreeNode> object_level(S3DatabaseClient& client, const std::string& parent_id,
                                   const std::string& bucket,
                                   const std::optional<std::string>& prefix) {
  // The delimiter keeps the listing to one level: with no prefix, the key "logs/app/x.txt" comes
  // back only as the common prefix "logs/", and "readme.txt" as an object. At most 1000 entries
  // are asked for.
  const S3ObjectPage page =
      client.list_s3_objects(bucket, prefix, std::string("/"), std::nullopt, 1000);
  std::vector<TreeNode> nodes;
  for (const auto& common : page.common_prefixes)
    nodes.push_back(folder_node(parent_id, bucket, common));
  // A key that ends in a slash is a folder placeholder. Opening "logs/" can return the object
  // "logs/" itself, which would otherwise appear as a file with an empty name.
  for (const auto& object : page.objects)
    if (!object.key.ends_with('/')) nodes.push_back(file_node(parent_id, bucket, object));
  return nodes;
}

// A node's kind as a caller sends it back: the kind its JSON carries ("storage_bucket") or its
// display name ("StorageBucket").
std::optional<TreeNodeType> sent_kind(std::string_view text) {
  // The display name is tried first, then the JSON form. A text that is neither gives nothing,
  // which object_storage_children answers with no children.
  if (auto kind = models::tree_node_type_from_display(text)) return kind;
  return models::tree_node_type_from_serialised(text);
}

std::vector<TreeNode> object_storage_children(S3DatabaseClient& client,
                                              const std::string& parent_id,
                                              const std::string& node_type,
                                              const std::optional<boost::json::value>& metadata) {
  const auto kind = sent_kind(node_type);
  // The connection node is the way into object storage, since build_data_source_tree refuses this
  // kind: its children are the buckets.
  if (kind == TreeNodeType::Connection) {
    std::vector<TreeNode> nodes;
    for (const auto& bucket : client.list_s3_buckets())
      nodes.push_back(bucket_node(parent_id, bucket));
    return nodes;
  }
  if (kind == TreeNodeType::StorageBucket) {
    const std::string bucket = metadata_text(metadata, "bucket_name");
    // Metadata without a bucket name gives an empty level, not an error, and no request is sent.
    if (bucket.empty()) return {};
    return object_level(client, parent_id, bucket, std::nullopt);
  }
  if (kind == TreeNodeType::Folder) {
    const std::string bucket = metadata_text(metadata, "bucket_name");
    const std::string prefix = metadata_text(metadata, "prefix");
    // An empty prefix is turned away too: listing with it would show the bucket's top level again
    // beneath the folder.
    if (bucket.empty() || prefix.empty()) return {};
    return object_level(client, parent_id, bucket, prefix);
  }
  return {};
}

}  // namespace

std::optional<models::TreeNodeType> iotdb_container_kind(std::string_view name) {
  // The comparison is exact and minds case: "SystemInfo" and "System Information" both give
  // SystemInfo, while "functions" gives nothing.
  for (const auto& c : kIoTDBContainers)
    if (name == c.id || name == c.name) return c.type;
  return std::nullopt;
}

std::vector<TreeNode> DatabaseClient::build_data_source_tree() const {
  // Every kind has its own lambda and there is no catch-all, so a kind added to the variant does
  // not compile until it is handled here and in get_client_tree_children. The unified client gives
  // an empty tree, not an error.
  return std::visit(
      Overloaded{
          [](const std::shared_ptr<InfluxDB1xClient>& c) { return v1_top_level(*c); },
          [](const std::shared_ptr<InfluxDB2xClient>& c) { return v2_top_level(*c); },
          [](const std::shared_ptr<UnifiedInfluxDBClient>&) { return std::vector<TreeNode>{}; },
          [](const std::shared_ptr<IoTDBSlot>& slot) { return iotdb_top_level(*slot); },
          [](const std::shared_ptr<S3DatabaseClient>&) -> std::vector<TreeNode> {
            throw ClientError("此操作暂不支持对象存储");
          },
      },
      kind_);
}

std::vector<TreeNode> DatabaseClient::get_client_tree_children(
    const std::string& parent_id, const std::string& node_type,
    const std::optional<boost::json::value>& metadata) const {
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<InfluxDB1xClient>& c) {
                          return c->tree_children_v1(parent_id, node_type, metadata);
                        },
                        [&](const std::shared_ptr<InfluxDB2xClient>& c) {
                          return c->tree_children_v2(parent_id, node_type, metadata);
                        },
                        [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
                          return c->driver_tree_children(parent_id, node_type, metadata);
                        },
                        [&](const std::shared_ptr<IoTDBSlot>& slot) {
                          // Held while the children are fetched, as for the top level. The guard
                          // is declared before slot_client is called because that function
                          // requires the lock.
                          utils::LockGuard lock(slot->mutex);
                          return slot_client(*slot).get_iotdb_tree_children(parent_id, node_type,
                                                                            metadata);
                        },
                        [&](const std::shared_ptr<S3DatabaseClient>& c) {
                          // This kind alone has its children built in this file, from the metadata
                          // its own nodes carried; the others hand the arguments on unchanged.
                          return object_storage_children(*c, parent_id, node_type, metadata);
                        },
                    },
                    kind_);
}

}  // namespace quorvanta::database
