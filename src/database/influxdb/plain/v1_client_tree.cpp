// The data-source tree below the connection node of a plain InfluxDB 1.x connection, with the
// organisation and bucket levels of the 2.x API for connections that carry an API token.

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/flux.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/plain/v2_client.hpp"
#include "database/influxdb/tree_nodes.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

// Turns one tree node, given as id, kind text and optional metadata, into its child nodes.
// tree_children_v1 maps the kind to a V1Kind, and a short-lived V1Tree dispatches it to one method
// that appends to the shared out_. Ids written here are parsed again when the node is opened
// later: database() strips "db_" or "sysdb_", retention_policy() cuts at "/rp_" and organization()
// drops "org_", so both sides must change together. 1.x levels use the client's list methods,
// organisations and buckets send HTTP requests with the API token. A failed request is logged and
// thrown on, while an unusable id or metadata gives a warning and no children.
QLOG_TARGET(quorvanta::log_modules::kClient);

namespace quorvanta::database {
namespace {

using namespace std::chrono_literals;
using models::TreeNode;
using models::TreeNodeType;

// The system variants of databases are kept apart here but share one branch in children(); system
// buckets have no value of their own and resolve to Bucket.
enum class V1Kind {
  Connection,
  Database,
  SystemDatabase,
  RetentionPolicy,
  Measurement,
  FieldGroup,
  TagGroup,
  Organization,
  Bucket
};

// Accepts the spellings with and without underscore, so "RetentionPolicy" and "retention_policy"
// give the same kind. "connection" is compared before lowering: "Connection" matches nothing
// further down and ends as nullopt.
std::optional<V1Kind> resolve_kind(const std::string& kind) {
  if (kind == "connection") return V1Kind::Connection;
  const std::string k = text::to_lower(kind);
  if (k == "database") return V1Kind::Database;
  if (k == "systemdatabase" || k == "system_database") return V1Kind::SystemDatabase;
  if (k == "retentionpolicy" || k == "retention_policy") return V1Kind::RetentionPolicy;
  if (k == "measurement") return V1Kind::Measurement;
  if (k == "fieldgroup" || k == "field_group") return V1Kind::FieldGroup;
  if (k == "taggroup" || k == "tag_group") return V1Kind::TagGroup;
  if (k == "organization") return V1Kind::Organization;
  if (k == "bucket" || k == "systembucket" || k == "system_bucket") return V1Kind::Bucket;
  return std::nullopt;
}

// A failed step of this file's own requests.
class TreeStepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives null both for absent metadata and for metadata that is not an object. The pointer refers
// into the argument and is valid only as long as that lives.
const boost::json::object* object_of(const std::optional<boost::json::value>& metadata) {
  return metadata ? metadata->if_object() : nullptr;
}

// A null object, a missing key and a value that is not text all give the empty string, so callers
// can't tell these apart and test for empty only.
std::string text_member(const boost::json::object* object, std::string_view key) {
  const auto* value = object ? object->if_contains(key) : nullptr;
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// key, or fallback when key is missing; the member found must be a non-empty text.
std::optional<std::string> group_member(const boost::json::object& object, std::string_view key,
                                        std::string_view fallback) {
  const boost::json::value* value = object.if_contains(key);
  // The fallback is tried only when the key is absent. With {"database": "", "databaseName": "x"}
  // the empty "database" is the member found, and the result is nothing rather than "x".
  if (value == nullptr) value = object.if_contains(fallback);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

// Removes the prefix once at most: "org_org_a" becomes "org_a", which keeps a name that itself
// begins with the prefix intact. Text without the prefix is returned unchanged.
std::string without_prefix(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The offset of the first "/rp_", which is also the length of the database name before it:
// "telegraf/rp_autogen" gives 8.
std::optional<std::size_t> contains_rp_segment(const std::string& id) {
  const std::size_t at = id.find("/rp_");
  if (at == std::string::npos) return std::nullopt;
  return at;
}

// A leading underscore marks a system database: "_internal" gets the id "sysdb__internal", from
// which database() later takes the six characters of "sysdb_" to get the name back.
TreeNode database_node(const std::string& name) {
  const bool system = name.starts_with('_');
  TreeNode node = TreeNode::make((system ? "sysdb_" : "db_") + name, name,
                                 system ? TreeNodeType::SystemDatabase : TreeNodeType::Database);
  node.is_system = system;
  node.is_expandable = true;
  node.metadata["database"] = name;
  node.metadata["databaseName"] = name;
  return node;
}

// The id joins database and policy, for example "telegraf/rp_autogen". retention_policy() reads
// the database from this id and not from the metadata, so the "/rp_" separator must stay the same
// in both places.
TreeNode retention_policy_node(const std::string& database, const models::RetentionPolicy& policy) {
  TreeNode node = TreeNode::make(fmt::format("{}/rp_{}", database, policy.name), policy.name,
                                 TreeNodeType::RetentionPolicy);
  node.parent_id = database;
  node.is_expandable = true;
  node.metadata["duration"] = policy.duration;
  // A replica count above the largest signed 32-bit value is replaced by 1: 3 stays 3, 2147483648
  // becomes 1. The value is stored as a signed 64-bit integer.
  const bool fits =
      policy.replica_n <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  node.metadata["replication"] = fits ? static_cast<std::int64_t>(policy.replica_n) : 1;
  node.metadata["database"] = database;
  node.metadata["policyName"] = policy.name;
  node.metadata["default"] = policy.is_default;
  return node;
}

// Each name is stored under two keys. group_location() accepts the same pairs, with "databaseName"
// and "tableName" as the fallbacks.
void add_location(TreeNode& node, const std::string& database, const std::string& measurement) {
  node.metadata["database"] = database;
  node.metadata["measurement"] = measurement;
  node.metadata["databaseName"] = database;
  node.metadata["tableName"] = measurement;
}

// The tag name is appended to the parent's id, which keeps equal tag names under different parents
// apart. The node is a leaf, and no V1Kind exists for opening it.
TreeNode tag_node(const std::string& node_id, const std::string& database,
                  const std::string& measurement, const std::string& tag) {
  TreeNode node = TreeNode::make(fmt::format("{}/tag_{}", node_id, tag), tag, TreeNodeType::Tag);
  node.parent_id = node_id;
  node.is_leaf = true;
  add_location(node, database, measurement);
  node.metadata["tag"] = tag;
  node.metadata["tagName"] = tag;
  return node;
}

// Id and type text come from new_field_node; this adds the location and the field name under two
// keys, in the same way as tag_node.
TreeNode field_node(const std::string& node_id, const std::string& database,
                    const std::string& measurement, const models::FieldInfo& field) {
  TreeNode node =
      new_field_node(node_id, field.name, std::string(field_type_word(field.field_type)));
  add_location(node, database, measurement);
  node.metadata["field"] = field.name;
  node.metadata["fieldName"] = field.name;
  return node;
}

// The bucket of a bucket node: its metadata, or "bucket_{org}_{bucket}" read from the id.
std::string bucket_of(const std::string& node_id,
                      const std::optional<boost::json::value>& metadata) {
  // Metadata wins as soon as it holds the key: a "bucket_name" that is not text gives an empty
  // name and the id is not consulted.
  if (const auto* object = object_of(metadata); object && object->contains("bucket_name"))
    return text_member(object, "bucket_name");
  if (node_id.size() >= 7 && node_id.starts_with("bucket_")) {
    std::string rest = node_id.substr(7);
    // The first underscore ends the organisation, so underscores in the bucket name survive:
    // "bucket_acme_my_data" leaves "acme_my_data" and gives "my_data". Without an underscore the
    // whole rest is the bucket.
    const std::size_t underscore = rest.find('_');
    return underscore == std::string::npos ? rest : rest.substr(underscore + 1);
  }
  return node_id;
}

// The names of the objects of a 2.x list answer ("orgs", "buckets") that carry a text name.
std::optional<std::vector<std::string>> names_in(const std::string& body, std::string_view member) {
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(body, ec);
  const auto* top = ec ? nullptr : answer.if_object();
  const auto* list = top ? top->if_contains(member) : nullptr;
  // Nothing means that the answer can't be read: invalid JSON, a top level that is no object, or a
  // member that is no array. An empty array is a valid answer and gives an empty list, a
  // difference names_from relies on to decide whether to throw.
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : list->get_array()) {
    const auto* object = item.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    if (name && name->is_string()) names.emplace_back(name->get_string());
  }
  return names;
}

// Collects the children for a single request. One object serves one call of children(), since the
// result is moved out of it at the end.
class V1Tree {
 public:
  V1Tree(const InfluxDB1xClient& client, const std::string& node_id,
         const std::optional<boost::json::value>& metadata)
      : client_(client), id_(node_id), metadata_(metadata) {}

  std::vector<TreeNode> children(V1Kind kind) {
    switch (kind) {
      case V1Kind::Connection:
        connection();
        break;
      case V1Kind::Database:
      case V1Kind::SystemDatabase:
        database();
        break;
      case V1Kind::RetentionPolicy:
        retention_policy();
        break;
      case V1Kind::Measurement:
        measurement();
        break;
      case V1Kind::TagGroup:
        tag_group();
        break;
      case V1Kind::FieldGroup:
        field_group();
        break;
      case V1Kind::Organization:
        organization();
        break;
      case V1Kind::Bucket:
        bucket();
        break;
    }
    // out_ is a member, so a plain return would copy the nodes; the move hands them over and
    // leaves out_ unfit for a second call.
    return std::move(out_);
  }

 private:
  void connection() {
    QLOG_INFO("为统一客户端连接节点获取顶层节点");
    const auto& version = client_.config().version;
    // Only a version beginning with "1." lists databases. A missing version, or "1" without the
    // dot, goes on to the organisations and then needs a v2_config.
    if (version && version->starts_with("1.")) {
      // A refusal is the node's answer, not an empty list.
      try {
        for (const auto& name : client_.list_databases_v1()) out_.push_back(database_node(name));
      } catch (const std::exception& e) {
        QLOG_WARN("获取数据库列表失败: {}", e.what());
        throw;
      }
      return;
    }
    try {
      for (const auto& name : organizations()) {
        TreeNode node = TreeNode::make("org_" + name, name, TreeNodeType::Organization);
        node.is_expandable = true;
        out_.push_back(std::move(node));
      }
    } catch (const std::exception& e) {
      QLOG_WARN("获取组织列表失败: {}", e.what());
      throw;
    }
  }

  // The failure is prepared first because a missing v2_config, a transport error, a refused
  // request and an unreadable body are all reported with the same text.
  std::vector<std::string> organizations() const {
    const auto& v2 = client_.config().v2_config;
    const TreeStepError failure("无法获取组织列表");
    if (!v2) throw failure;
    utils::HttpRequest request;
    request.url = client_.base_url() + "/api/v2/orgs";
    request.headers.emplace_back("Authorization", "Token " + v2->api_token);
    return names_from(request, "orgs", failure);
  }

  // Sends through the connection's own HTTP client and reads the names from the answer. Whatever
  // goes wrong, a copy of the caller's failure is thrown, so neither the transport error nor the
  // status reaches the log line of the caller.
  std::vector<std::string> names_from(const utils::HttpRequest& request, std::string_view member,
                                      const TreeStepError& failure) const {
    utils::HttpResponse response;
    try {
      response = client_.http_client().send(request);
    } catch (const utils::HttpError&) {
      throw failure;
    }
    if (!response.ok()) throw failure;
    auto names = names_in(response.body, member);
    if (!names) throw failure;
    // The names sit inside an optional, and returning *names without the move would copy the
    // vector.
    return std::move(*names);
  }

  // Appends behind whatever out_ already holds, which places measurements after the policies in
  // database(). The names are fetched completely before the first node is added.
  void add_measurements(const std::string& database) {
    try {
      const auto names = client_.list_measurements_v1(database);
      out_.reserve(out_.size() + names.size());
      for (const auto& name : names) out_.push_back(new_measurement_node(database, name));
    } catch (const std::exception& e) {
      QLOG_WARN("获取测量值失败: {}", e.what());
      throw;
    }
  }

  void database() {
    std::string name = id_;
    // The two prefixes can't be confused, as "sysdb_" does not begin with "db_". An id with
    // neither is taken as the database name itself.
    if (id_.starts_with("db_"))
      name = id_.substr(3);
    else if (id_.starts_with("sysdb_"))
      name = id_.substr(6);
    // Policies come first and so lead the list. If they can't be read, the exception leaves before
    // the measurements are requested.
    try {
      for (const auto& policy : client_.list_retention_policies_v1(name))
        out_.push_back(retention_policy_node(name, policy));
    } catch (const std::exception& e) {
      QLOG_WARN("获取保留策略失败: {}", e.what());
      throw;
    }
    add_measurements(name);
  }

  void retention_policy() {
    const auto at = contains_rp_segment(id_);
    if (!at) {
      QLOG_WARN("无法从保留策略节点ID解析数据库名: {}", id_);
      return;
    }
    // Everything before the separator is the database. The listing is made for that database; the
    // policy part of the id is not passed on.
    const std::string database = id_.substr(0, *at);
    QLOG_DEBUG("从保留策略节点ID解析数据库名: {} (原始ID: {})", database, id_);
    add_measurements(database);
  }

  void measurement() {
    QLOG_INFO("为测量节点获取 Tags 和 Fields (统一客户端)");
    std::string database;
    std::string measurement;
    // Metadata, once present, is the only source: if it lacks a name, the emptiness check below
    // ends the call and the id is not tried instead.
    if (metadata_) {
      const auto* object = object_of(metadata_);
      database = text_member(object, "database");
      measurement = text_member(object, "measurement");
    } else {
      std::string rest = id_;
      if (rest.size() >= 12 && rest.starts_with("measurement_")) rest = rest.substr(12);
      // The last underscore separates the names, so underscores stay with the database:
      // "measurement_my_db_cpu" is reduced to "my_db_cpu" and gives "my_db" and "cpu".
      const std::size_t underscore = rest.rfind('_');
      if (underscore == std::string::npos) {
        QLOG_WARN("无法解析 measurement 节点 ID: {}", id_);
        return;
      }
      database = rest.substr(0, underscore);
      measurement = rest.substr(underscore + 1);
    }
    // Reached with an empty name when metadata is incomplete or is no object, or when the id
    // begins or ends with the separator, as in "_cpu". No statement is sent then.
    if (database.empty() || measurement.empty()) {
      QLOG_WARN("数据库名或 measurement 名为空: db={}, measurement={}", database, measurement);
      return;
    }
    QLOG_DEBUG("获取 measurement 子节点: db={}, measurement={}", database, measurement);
    // A refusal of either listing is the node's answer, not an empty list.
    try {
      // Tags are listed before fields and stay in front of them in out_. If the field listing
      // fails afterwards, its exception also discards the tags already collected.
      for (const auto& tag : client_.list_tag_keys_v1(database, measurement))
        out_.push_back(tag_node(id_, database, measurement, tag.name));
      QLOG_INFO("获取到 {} 个标签 (统一客户端)", out_.size());
    } catch (const std::exception& e) {
      QLOG_WARN("获取标签列表失败: {}", e.what());
      throw;
    }
    try {
      for (const auto& field : client_.list_field_keys_v1(database, measurement))
        out_.push_back(field_node(id_, database, measurement, field));
      QLOG_INFO("获取到 {} 个字段 (统一客户端)", out_.size());
    } catch (const std::exception& e) {
      QLOG_WARN("获取字段列表失败: {}", e.what());
      throw;
    }
    QLOG_INFO("为测量节点创建了 {} 个子节点（tags + fields）(统一客户端)", out_.size());
  }

  // The database and measurement of a group node; nothing when the metadata lacks them.
  std::optional<std::pair<std::string, std::string>> group_location(const char* no_metadata,
                                                                    const char* incomplete) const {
    // The two texts let the log tell absent metadata from incomplete metadata. For the caller both
    // are the same: nothing is returned and the group shows no children.
    if (!metadata_) {
      QLOG_WARN("{}", no_metadata);
      return std::nullopt;
    }
    const auto* object = object_of(metadata_);
    std::optional<std::string> database, measurement;
    if (object) {
      database = group_member(*object, "database", "databaseName");
      measurement = group_member(*object, "measurement", "tableName");
    }
    if (!database || !measurement) {
      QLOG_WARN("{}", incomplete);
      return std::nullopt;
    }
    return std::make_pair(std::move(*database), std::move(*measurement));
  }

  void tag_group() {
    QLOG_INFO("为 Tags 分组节点获取标签列表 (统一客户端)");
    const auto location =
        group_location("Tags 分组节点没有元数据", "Tags 分组节点缺少必要的元数据");
    if (!location) return;
    // The names refer into location, which therefore has to outlive the loop below.
    const auto& [database, measurement] = *location;
    QLOG_DEBUG("获取标签: database={}, measurement={}", database, measurement);
    try {
      for (const auto& tag : client_.list_tag_keys_v1(database, measurement))
        out_.push_back(tag_node(id_, database, measurement, tag.name));
    } catch (const std::exception& e) {
      QLOG_WARN("获取标签列表失败: {}", e.what());
      throw;
    }
    QLOG_INFO("获取到 {} 个标签 (统一客户端)", out_.size());
  }

  void field_group() {
    QLOG_INFO("为 Fields 分组节点获取字段列表 (统一客户端)");
    // Unlike measurement(), a group node has no way to read its location from the id; without
    // metadata it stays empty.
    const auto location =
        group_location("Fields 分组节点没有元数据", "Fields 分组节点缺少必要的元数据");
    if (!location) return;
    const auto& [database, measurement] = *location;
    QLOG_DEBUG("获取字段: database={}, measurement={}", database, measurement);
    try {
      for (const auto& field : client_.list_field_keys_v1(database, measurement))
        out_.push_back(field_node(id_, database, measurement, field));
    } catch (const std::exception& e) {
      QLOG_WARN("获取字段列表失败: {}", e.what());
      throw;
    }
    QLOG_INFO("获取到 {} 个字段 (统一客户端)", out_.size());
  }

  void organization() {
    const std::string org = without_prefix(id_, "org_");
    try {
      const auto& v2 = client_.config().v2_config;
      // Built before the configuration check so that each way to fail names the organisation. The
      // throw lies inside the try, so a missing v2_config is logged like a failed request.
      const TreeStepError failure(fmt::format("无法获取组织 {} 的存储桶列表", org));
      if (!v2) throw failure;
      utils::HttpRequest request;
      // The organisation is encoded because it comes from a node id and may hold characters with a
      // meaning in a URL: a raw "R&D" would end the parameter after "R".
      request.url = client_.base_url() + "/api/v2/buckets?org=" + influxdb::encode_query_value(org);
      request.headers.emplace_back("Authorization", "Token " + v2->api_token);
      // A leading underscore marks a system bucket, for instance "_monitoring", by the same rule
      // as database_node uses.
      for (const auto& name : names_from(request, "buckets", failure))
        out_.push_back(new_bucket_node(org, name, name.starts_with('_')));
    } catch (const std::exception& e) {
      QLOG_WARN("获取存储桶失败: {}", e.what());
      throw;
    }
  }

  void bucket() {
    // The nodes are added only after the whole query has succeeded. This method has no catch of
    // its own: flux_measurements logs failed requests itself, and its exceptions pass straight
    // through.
    const std::string bucket = bucket_of(id_, metadata_);
    QLOG_DEBUG("获取存储桶 {} 的测量值", bucket);
    QLOG_DEBUG("通过 Flux 查询获取测量值列表: {}", bucket);
    const std::string flux = schema_measurements_flux(bucket);
    QLOG_DEBUG("执行 Flux 查询: {}", flux);
    const std::vector<std::string> names = flux_measurements(flux);
    QLOG_DEBUG("获取到 {} 个测量值", names.size());
    QLOG_DEBUG("存储桶 {} 包含 {} 个测量值", bucket, names.size());
    for (const auto& name : names) out_.push_back(new_measurement_node(id_, name));
  }

  // The measurement names of a schema program; a failure throws TreeStepError with its cause.
  std::vector<std::string> flux_measurements(const std::string& flux) const {
    // Organisation and token both come from the connection's configuration, not from the
    // organisation part of the bucket node's id.
    const auto& v2 = client_.config().v2_config;
    if (!v2) throw TreeStepError("缺少 InfluxDB 2.x 配置");
    boost::json::object body;
    body["query"] = flux;
    body["type"] = "flux";
    body["org"] = v2->organization;
    utils::HttpRequest request;
    request.method = "POST";
    // The server reads the organisation from the query string; the body member alone is not
    // enough.
    request.url =
        client_.base_url() + "/api/v2/query?org=" + influxdb::encode_query_value(v2->organization);
    request.timeout = 30s;
    // The result is requested as CSV because read_flux_lines below takes lines of text, while the
    // request itself is JSON.
    request.headers = {{"Authorization", "Token " + v2->api_token},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/csv"}};
    request.body = json::write_value(boost::json::value(std::move(body)));
    QLOG_DEBUG("发送 Flux 查询请求，org: {}", v2->organization);

    utils::HttpResponse response;
    try {
      // A client is built for this one request, with the connection's connect timeout and the same
      // 30 seconds as the request. Keep the two limits equal when changing either.
      response = utils::build_plain_http_client(30s, database::connect_timeout_of(client_.config()))
                     .send(request);
    } catch (const utils::HttpError& e) {
      QLOG_WARN("Flux 查询请求失败: {}", e.what());
      throw TreeStepError(fmt::format("获取测量值失败: {}", e.what()));
    }
    if (!response.ok()) {
      // The body goes into both the log line and the exception, so the server's own explanation
      // reaches the caller together with the status.
      const std::string body = influxdb::lossy_utf8(response.body);
      QLOG_WARN("Flux 查询失败，状态码: {}, 错误: {}", utils::http_status_text(response.status),
                body);
      throw TreeStepError(
          fmt::format("获取测量值失败 ({}): {}", utils::http_status_text(response.status), body));
    }
    const std::string text = influxdb::lossy_utf8(response.body);
    QLOG_DEBUG("Flux 查询响应长度: {} 字节", text.size());
    QLOG_DEBUG("解析 Flux 响应: {}", text);
    std::vector<std::string> columns;
    std::vector<models::Row> rows;
    // When read_flux_lines returns true the result is an empty list and not an error; otherwise
    // the names are taken from the columns and rows it filled.
    if (read_flux_lines(text, columns, rows)) return {};
    return influxdb::value_column_texts(columns, rows);
  }

  // This and the next two members are references to the caller's arguments. The object must not
  // outlive the call that made it, which holds for the temporary in tree_children_v1.
  const InfluxDB1xClient& client_;
  const std::string& id_;
  const std::optional<boost::json::value>& metadata_;
  std::vector<TreeNode> out_;
};

}  // namespace

std::vector<TreeNode> InfluxDB1xClient::tree_children_v1(
    const std::string& node_id, const std::string& node_kind,
    const std::optional<boost::json::value>& metadata) const {
  // An unknown kind ends here with a warning and an empty list, before any request is made.
  const auto kind = resolve_kind(node_kind);
  if (!kind) {
    QLOG_WARN("不支持的节点类型: {}", node_kind);
    return {};
  }
  // Exceptions from children() pass through to the caller. The nodes gathered until then are
  // destroyed with the temporary V1Tree, so a result is either complete or not returned at all.
  return V1Tree(*this, node_id, metadata).children(*kind);
}

}  // namespace quorvanta::database
