// What an IoTDB server holds, read from the answers of SHOW statements by column name, and the
// children of the IoTDB tree's nodes.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/iotdb/answer_columns.hpp"
#include "database/iotdb/official_client.hpp"
#include "database/iotdb/path_grammar.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kIoTDBClient);

namespace quorvanta::database::iotdb {
namespace {

using models::TreeNode;
using models::TreeNodeType;

// Names tried directly under root by probe_storage_groups when the server lists no groups itself.
// A name that misses costs two statements, so the full list can mean 54 round trips; keep that in
// mind when adding to it.
constexpr std::array<std::string_view, 27> kProbeNames = {
    "test",        "demo",    "example",  "sample",  "vehicle",    "energy",    "medical",
    "agriculture", "factory", "home",     "city",    "datacenter", "data",      "sensor",
    "device",      "monitor", "log",      "metric",  "dev",        "prod",      "staging",
    "local",       "db",      "database", "storage", "ts",         "timeseries"};

// The column holding the cells of one meaning: the first whose folded name is one of `keys`;
// without one, the first column that is not the time.
std::size_t pick_column(const std::vector<std::string>& columns,
                        std::initializer_list<std::string_view> keys) {
  // The fallback is a guess that may lie outside the row: {"Time", "Name"} gives 1, but {"Time"}
  // alone also gives 1 and no columns give 0. Callers therefore check the index against each row's
  // size before reading a cell.
  if (const auto found = find_answer_column(columns, keys)) return *found;
  return !columns.empty() && folded_column_name(columns[0]) == "time" ? 1 : 0;
}

// Only the first result item is read, as run_iotdb_query fills just one. The static empty list
// lets a result without series be returned by reference like any other; a reference into `result`
// lasts no longer than `result` itself.
const std::vector<models::Series>& series_of(const models::QueryResult& result) {
  static const std::vector<models::Series> none;
  if (result.results.empty() || !result.results[0].series) return none;
  return *result.results[0].series;
}

// Every text cell of the picked column, in row order (empty texts too).
std::vector<std::string> column_texts(const models::QueryResult& result,
                                      std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  for (const auto& series : series_of(result)) {
    // The column is picked anew for each series, since each has its own column list. Nulls,
    // numbers and rows too short for the column are left out, so the texts can be fewer than the
    // rows.
    const std::size_t at = pick_column(series.columns, keys);
    for (const auto& row : series.values)
      if (at < row.size() && row[at].is_string()) out.emplace_back(row[at].as_string());
  }
  return out;
}

// Tells an answer with at least one row from one that has columns but nothing under them; the
// cells themselves are not looked at.
bool has_rows(const models::QueryResult& result) {
  for (const auto& series : series_of(result))
    if (!series.values.empty()) return true;
  return false;
}

// The first count of a COUNT answer, 0 when there is none.
std::int64_t first_count(const models::QueryResult& result) {
  for (const auto& series : series_of(result)) {
    const std::size_t at = pick_column(series.columns, {"count"});
    for (const auto& row : series.values) {
      // A short row, a null or a text that is no number does not end the search; the next row is
      // tried.
      if (at >= row.size()) continue;
      if (row[at].is_int64()) return row[at].as_int64();
      if (row[at].is_string()) {
        try {
          // A count may come as text: "12" gives 12. stoll throws on text without a leading number
          // and on one too large for 64 bits, and both are passed over like a missing count.
          return std::stoll(std::string(row[at].as_string()));
        } catch (const std::exception&) {
        }
      }
    }
  }
  return 0;
}

// Gives one part more than there are separators, empty ones included: "1.3.0" gives "1", "3", "0",
// and "1." gives "1" and an empty part. There is at least one part even for an empty text, which
// parse_server_version relies on when it reads parts[0].
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string replace_all(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

void sort_unique(std::vector<std::string>& list) {
  // std::unique drops equal neighbours only, so the sort has to come first. The order in which the
  // server sent the names is lost.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The storage group of a timeseries or device path: its first two nodes.
std::optional<std::string> group_of(const std::string& path) {
  // Texts outside the root tree, which a wrongly picked column could hold, give no group.
  // "root.sg1.d1.s1" gives "root.sg1", and so does "root.sg1" itself.
  if (!path.starts_with("root.")) return std::nullopt;
  const auto parts = split_iotdb_path(path);
  if (parts.size() < 2) return std::nullopt;
  return parts[0] + "." + parts[1];
}

// A childless node for the management and information lists. Its id joins the parent's id and the
// name with spaces replaced: parent "sys" and "Memory Usage" give "sys_Memory_Usage", while the
// shown name keeps its space. Two equal names under one parent would get the same id.
TreeNode leaf_item(const std::string& parent_id, const std::string& name, TreeNodeType type,
                   bool is_system) {
  TreeNode node =
      TreeNode::make(fmt::format("{}_{}", parent_id, replace_all(name, ' ', '_')), name, type);
  node.is_leaf = true;
  node.is_system = is_system;
  node.metadata["is_container"] = false;
  node.metadata["node_category"] = is_system ? "info_item" : "management_item";
  return node;
}

// Tells three cases apart for the caller: a text (value returned, `present` true), a member of
// another type (nothing returned, `present` true) and no such member or no metadata object
// (nothing returned, `present` false).
std::optional<std::string> text_member(const std::optional<boost::json::value>& metadata,
                                       std::string_view key, bool& present) {
  // Reset on each call, so a caller can use one flag for several members in turn.
  present = false;
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const auto* found = metadata->as_object().if_contains(key);
  if (!found) return std::nullopt;
  present = true;
  if (!found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

}  // namespace

IoTDBServerVersion parse_server_version(const std::string& text) {
  IoTDBServerVersion v;
  v.version = text;
  const auto parts = split(text, '.');
  // At most nine digits are taken, so the largest value, 999999999, fits 32 bits and stoul cannot
  // overflow. A part with any other character counts as no number at all: "1.3-rc.1" has the minor
  // part "3-rc" and gives 1 and 0.
  auto number = [](const std::string& s) -> std::optional<std::uint32_t> {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit))
      return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(s));
  };
  // An unreadable major number becomes 1, which puts the server on the newer statement order in
  // list_iotdb_storage_groups.
  v.major = number(parts[0]).value_or(1);
  v.minor = parts.size() > 1 ? number(parts[1]).value_or(0) : 0;
  return v;
}

std::optional<std::string> device_of_timeseries(const std::string& path) {
  const auto nodes = split_iotdb_path(path);
  if (nodes.size() < 3) return std::nullopt;
  // Cuts the last node and its dot off the original text, so the rest keeps its spelling:
  // "root.sg1.d1.s1" has 14 characters, less 2 for "s1" and 1 for the dot leaves the 11 of
  // "root.sg1.d1". This needs the last node to be split off exactly as it is written in the path.
  return path.substr(0, path.size() - nodes.back().size() - 1);
}

std::vector<std::string> IoTDBOfficialClient::list_iotdb_storage_groups() {
  QLOG_DEBUG("获取IoTDB存储组列表");
  // Copied under the lock and used outside it, so no statement runs while version_mutex_ is held
  // and a connection test is not kept waiting for it.
  std::optional<IoTDBServerVersion> version;
  {
    utils::LockGuard lock(version_mutex_);
    version = server_version_;
  }
  if (!version) {
    // Used when SHOW VERSION fails or answers without a text; it only chooses which statement is
    // tried first, since either order holds the same four.
    std::string text = "1.3.0";
    try {
      const auto found = column_texts(run_iotdb_query("SHOW VERSION"), {"version"});
      if (!found.empty()) text = found[0];
    } catch (const ConnectionFailure& e) {
      // This handler has to stand before the one for std::exception, which would catch the failure
      // too and go on to more statements, each waiting for the connect limit again.
      QLOG_INFO("无法连接IoTDB服务器，返回空的存储组列表: {}", e.what());
      return {};
    } catch (const std::exception&) {
    }
    version = parse_server_version(text);
    utils::LockGuard lock(version_mutex_);
    server_version_ = version;
  }

  // Servers differ in which statement they know. Version 0.13.4 has major 0 and starts with SHOW
  // STORAGE GROUP, 1.3.0 starts with SHOW DATABASES; a wrong first choice costs one failed
  // statement, not the result.
  const std::vector<std::string> ladder =
      version->is_v1_or_later() ? std::vector<std::string>{"SHOW DATABASES", "SHOW DATABASE",
                                                           "SHOW STORAGE GROUP", "LIST DATABASE"}
                                : std::vector<std::string>{"SHOW STORAGE GROUP", "SHOW DATABASES",
                                                           "SHOW DATABASE", "LIST DATABASE"};
  QLOG_DEBUG("IoTDB 版本: {}, 优先查询: {}", version->version, ladder[0]);
  for (const auto& statement : ladder) {
    QLOG_DEBUG("尝试查询存储组: {}", statement);
    try {
      // The first statement that gives any text wins, and its names are returned in the server's
      // order. An answer without texts is treated like a failed statement and the next one is
      // tried.
      auto names = column_texts(run_iotdb_query(statement), {"database", "storagegroup"});
      if (!names.empty()) {
        QLOG_INFO("使用查询 '{}' 获取到 {} 个存储组: {}", statement, names.size(),
                  text::debug_list(names));
        return names;
      }
      QLOG_DEBUG("查询 '{}' 没有返回存储组数据", statement);
    } catch (const ConnectionFailure& e) {
      QLOG_INFO("无法连接IoTDB服务器，返回空的存储组列表: {}", e.what());
      return {};
    } catch (const std::exception& e) {
      QLOG_DEBUG("查询 '{}' 失败: {}", statement, e.what());
    }
  }
  QLOG_DEBUG("所有存储组查询都失败，尝试智能探测存储组");
  auto probed = probe_storage_groups();
  if (!probed.empty()) {
    QLOG_INFO("通过智能探测找到 {} 个存储组: {}", probed.size(), text::debug_list(probed));
    return probed;
  }
  QLOG_INFO("没有找到任何存储组，返回空列表");
  return {};
}

// Gathers candidates from several indirect sources and merges them: the paths of timeseries and
// devices, the children of root, and at last guessed names. A source that fails adds nothing and
// does not stop the others.
std::vector<std::string> IoTDBOfficialClient::probe_storage_groups() {
  QLOG_DEBUG("开始智能探测存储组");
  std::vector<std::string> found;
  // Cleared by the first connection failure. From then on `attempt` returns at once, so the
  // remaining statements do not each wait for the time limit, and what was found before is still
  // returned.
  bool reachable = true;
  auto attempt = [&](const std::string& statement) -> std::optional<models::QueryResult> {
    if (!reachable) return std::nullopt;
    try {
      return run_iotdb_query(statement);
    } catch (const ConnectionFailure&) {
      reachable = false;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  // Many series share a group, so `found` collects a duplicate for nearly each path; sort_unique
  // at the end removes them.
  if (auto r = attempt("SHOW TIMESERIES"))
    for (const auto& path : column_texts(*r, {"timeseries"}))
      if (auto g = group_of(path)) found.push_back(*g);
  if (auto r = attempt("SHOW DEVICES"))
    for (const auto& path : column_texts(*r, {"device", "devices"}))
      if (auto g = group_of(path)) found.push_back(*g);
  // Only paths with one dot are kept: "root.sg1" is taken, while "root.sg1.d1" has two dots and
  // lies too deep for a group here.
  for (const std::string parent : {"root", "root.*"})
    if (auto r = attempt("SHOW CHILD PATHS " + parent))
      for (const auto& path : column_texts(*r, {"childpaths", "childpath"}))
        if (path.starts_with("root.") && std::count(path.begin(), path.end(), '.') == 1)
          found.push_back(path);
  // Probing by name is worth it only when the server holds any timeseries at all.
  if (auto r = attempt("COUNT TIMESERIES root.**"); r && first_count(*r) > 0) {
    QLOG_DEBUG("探测常见的存储组模式");
    for (const auto name : kProbeNames) {
      const std::string path = fmt::format("root.{}", name);
      auto children = attempt("SHOW CHILD PATHS " + path);
      // A child path shows that the name exists. When none is listed or the statement fails, a
      // count above 0 of the series under the path proves the same.
      bool hit = children && has_rows(*children);
      if (!hit) {
        auto count = attempt(fmt::format("COUNT TIMESERIES {}.**", path));
        hit = count && first_count(*count) > 0;
      }
      if (hit) {
        QLOG_DEBUG("通过模式探测发现存储组: {}", path);
        found.push_back(path);
      }
    }
  }
  sort_unique(found);
  QLOG_DEBUG("智能探测完成，找到 {} 个存储组: {}", found.size(), text::debug_list(found));
  return found;
}

// Lists what lies under a tree node's name: a management or information list for the fixed section
// names, otherwise the devices of a storage group. Devices come from SHOW DEVICES or, when that
// gives nothing, from the paths of the timeseries. The device list is sorted and free of
// duplicates.
std::vector<std::string> IoTDBOfficialClient::list_iotdb_devices(const std::string& group) {
  QLOG_DEBUG("获取IoTDB设备列表: {}", group);
  // The section names are matched before the path check below, which is meant for storage groups.
  if (group == "Trigger" || group == "trigger" || group == "Triggers") return list_iotdb_triggers();
  if (group == "Function" || group == "function" || group == "Functions")
    return list_iotdb_functions();
  if (group == "SchemaTemplate" || group == "schema_template" || group == "Schema Templates")
    return list_iotdb_schema_templates();
  if (group == "VersionInfo" || group == "version_info" || group == "Version Information")
    return get_iotdb_version();
  if (group == "SystemInfo" || group == "system_info" || group == "System Information")
    return list_iotdb_system_info_items();

  QLOG_DEBUG("处理存储组节点: {}", group);
  const bool at_root = group.empty() || group == "root";
  // The group is joined into the statement text as it stands, so anything but a path of the
  // grammar is refused before a statement is built. This throws, unlike a failing query, which
  // leads to the next attempt.
  if (!at_root && !is_iotdb_path(group, false))
    throw SessionError(fmt::format("无效的存储组路径: {}", group));
  // The exact path is asked first, then everything below it: "root.sg1" gives SHOW DEVICES
  // root.sg1 and then SHOW DEVICES root.sg1.**.
  const std::vector<std::string> device_statements =
      at_root
          ? std::vector<std::string>{"SHOW DEVICES", "SHOW DEVICES root", "SHOW DEVICES root.**"}
          : std::vector<std::string>{"SHOW DEVICES " + group, "SHOW DEVICES " + group + ".**"};
  for (const auto& statement : device_statements) {
    QLOG_DEBUG("尝试设备查询: {}", statement);
    try {
      auto devices = column_texts(run_iotdb_query(statement, group), {"device", "devices"});
      // Empty texts are removed before the test for emptiness, so an answer made of nothing else
      // moves on to the next statement.
      std::erase(devices, std::string());
      if (!devices.empty()) {
        sort_unique(devices);
        QLOG_INFO("使用设备查询 '{}' 获取到 {} 个设备: {}", statement, devices.size(),
                  text::debug_list(devices));
        return devices;
      }
      QLOG_DEBUG("设备查询 '{}' 没有返回设备数据", statement);
    } catch (const ConnectionFailure& e) {
      // An unreachable server gives an empty list instead of an error, so the caller cannot tell
      // it from a group without devices; the log can.
      QLOG_INFO("无法连接IoTDB服务器，返回空的设备列表: {}", e.what());
      return {};
    } catch (const std::exception& e) {
      QLOG_DEBUG("设备查询 '{}' 失败: {}", statement, e.what());
    }
  }

  QLOG_DEBUG("所有设备查询都失败，尝试从时间序列中提取设备");
  const std::vector<std::string> series_statements =
      at_root ? std::vector<std::string>{"SHOW TIMESERIES", "SHOW TIMESERIES root.**"}
              : std::vector<std::string>{"SHOW TIMESERIES " + group + ".**"};
  for (const auto& statement : series_statements) {
    QLOG_DEBUG("尝试时间序列查询: {}", statement);
    try {
      std::vector<std::string> devices;
      // Each series path less its last node is a device: "root.sg1.d1.s1" and "root.sg1.d1.s2"
      // both give "root.sg1.d1", which sort_unique then reduces to one. Paths of fewer than three
      // nodes give none.
      for (const auto& path : column_texts(run_iotdb_query(statement, group), {"timeseries"}))
        if (path.starts_with("root."))
          if (auto device = device_of_timeseries(path)) devices.push_back(*device);
      if (!devices.empty()) {
        sort_unique(devices);
        QLOG_INFO("使用时间序列查询 '{}' 获取到 {} 个设备（去重后）: {}", statement, devices.size(),
                  text::debug_list(devices));
        return devices;
      }
      QLOG_DEBUG("时间序列查询 '{}' 没有返回设备数据", statement);
    } catch (const ConnectionFailure& e) {
      QLOG_INFO("无法连接IoTDB服务器，返回空的设备列表: {}", e.what());
      return {};
    } catch (const std::exception& e) {
      QLOG_DEBUG("时间序列查询 '{}' 失败: {}", statement, e.what());
    }
  }
  QLOG_INFO("没有找到任何设备，返回空列表");
  return {};
}

// Returns the last node of each series path of a device. A failed statement is passed on to the
// caller here, not turned into an empty list as in the storage group and device listings.
std::vector<std::string> IoTDBOfficialClient::list_iotdb_device_timeseries(
    const std::string& device_path) {
  QLOG_DEBUG("获取设备 {} 的时间序列", device_path);
  // Tree nodes carry their device path in metadata the interface sends back: only a path of
  // the grammar reaches the statement.
  if (!is_iotdb_path(device_path, true))
    throw SessionError(fmt::format("无效的设备路径: {}", device_path));
  // The single star asks for the level directly below the device; series of devices nested deeper
  // are not part of this list.
  const std::string statement = fmt::format("SHOW TIMESERIES {}.*", device_path);
  QLOG_DEBUG("时间序列查询: {}", statement);
  std::vector<std::string> names;
  for (const auto& path : column_texts(run_iotdb_query(statement), {"timeseries"})) {
    names.push_back(split_iotdb_path(path).back());
  }
  QLOG_INFO("设备 {} 的时间序列: {}", device_path, text::debug_list(names));
  return names;
}

namespace {

using Lister = std::vector<std::string> (IoTDBOfficialClient::*)();

// Runs one listing statement and reads one column of it. Every failure, a lost connection
// included, becomes a warning and an empty list, so a server that does not know the statement
// shows an empty section instead of an error in the tree.
std::vector<std::string> management_list(IoTDBOfficialClient& client, std::string_view what,
                                         const std::string& statement,
                                         std::initializer_list<std::string_view> keys) {
  QLOG_DEBUG("获取{}", what);
  try {
    return column_texts(client.run_iotdb_query(statement), keys);
  } catch (const std::exception& e) {
    QLOG_WARN("获取{}失败: {}", what, e.what());
    return {};
  }
}

}  // namespace

std::vector<std::string> IoTDBOfficialClient::list_iotdb_triggers() {
  return management_list(*this, "触发器列表", "SHOW TRIGGERS", {"triggername", "trigger"});
}

std::vector<std::string> IoTDBOfficialClient::list_iotdb_functions() {
  return management_list(*this, "函数列表", "SHOW FUNCTIONS", {"functionname", "function"});
}

std::vector<std::string> IoTDBOfficialClient::list_iotdb_schema_templates() {
  return management_list(*this, "模式模板", "SHOW SCHEMA TEMPLATES",
                         {"templatename", "template", "schematemplate"});
}

// Turns each row of SHOW VERSION into two display lines, one for the version and one for the
// build. It asks the server each time and neither reads nor sets server_version_.
std::vector<std::string> IoTDBOfficialClient::get_iotdb_version() {
  QLOG_DEBUG("获取版本信息项目");
  models::QueryResult result;
  try {
    result = run_iotdb_query("SHOW VERSION");
  } catch (const std::exception& e) {
    QLOG_WARN("获取版本信息失败: {}", e.what());
    return {};
  }
  std::vector<std::string> items;
  for (const auto& series : series_of(result)) {
    const std::size_t version = pick_column(series.columns, {"version"});
    // Without a build column by name, the column after the version is taken: version at 0 gives
    // build at 1. In an answer with the version alone that index lies outside the row, and the
    // check below skips it.
    const std::size_t build =
        find_answer_column(series.columns, {"buildinfo", "build"}).value_or(version + 1);
    for (const auto& row : series.values) {
      if (version >= row.size() || build >= row.size()) continue;
      // Both cells must be text, or the row adds neither line.
      if (!row[version].is_string() || !row[build].is_string()) continue;
      items.push_back(fmt::format("Version: {}", std::string_view(row[version].as_string())));
      items.push_back(fmt::format("Build: {}", std::string_view(row[build].as_string())));
    }
  }
  return items;
}

// A fixed list of labels that needs no connection, which is why it can be static.
std::vector<std::string> IoTDBOfficialClient::list_iotdb_system_info_items() {
  QLOG_DEBUG("获取系统信息项目");
  return {"Cluster Status", "Node Information", "Storage Engine", "Memory Usage",
          "Performance Metrics"};
}

// Dispatches on the node's kind, accepted in two spellings for most kinds, and builds the child
// nodes from the matching listing. The ids and metadata written here come back as `parent_id` and
// `metadata` when a child is expanded, so both sides of that round trip have to change together.
std::vector<TreeNode> IoTDBOfficialClient::get_iotdb_tree_children(
    const std::string& parent_id, const std::string& kind,
    const std::optional<boost::json::value>& metadata) {
  QLOG_INFO("========== 获取树子节点开始 ==========");
  QLOG_INFO("父节点ID: {}", parent_id);
  QLOG_INFO("节点类型: {}", kind);
  std::vector<TreeNode> nodes;
  // Takes the listing as a member pointer, so the sections with a plain list of names share one
  // loop.
  auto items = [&](Lister list, TreeNodeType type, bool is_system) {
    for (const auto& name : (this->*list)())
      nodes.push_back(leaf_item(parent_id, name, type, is_system));
  };

  if (kind == "connection") {
    QLOG_DEBUG("为 IoTDB 连接节点获取存储组列表");
    const auto groups = list_iotdb_storage_groups();
    QLOG_DEBUG("获取到 {} 个存储组", groups.size());
    for (const auto& g : groups) {
      // The prefix is taken off again when this node is expanded: "root.sg1" becomes "sg_root.sg1"
      // here and "root.sg1" in the storage group branch.
      TreeNode node = TreeNode::make("sg_" + g, g, TreeNodeType::StorageGroup);
      node.parent_id = parent_id;
      node.is_expandable = true;
      node.metadata["is_container"] = true;
      node.metadata["node_category"] = "data_container";
      nodes.push_back(std::move(node));
    }
  } else if (kind == "StorageGroup" || kind == "storage_group") {
    // An id without the prefix is used whole, which also lets a section name such as "Triggers"
    // through to list_iotdb_devices.
    const std::string group = parent_id.starts_with("sg_") ? parent_id.substr(3) : parent_id;
    QLOG_INFO("获取存储组 {} 的设备列表", group);
    const auto devices = list_iotdb_devices(group);
    QLOG_INFO("获取到 {} 个设备: {}", devices.size(), text::debug_list(devices));
    for (const auto& d : devices) {
      // The id cannot be turned back reliably: "root.my_sg.d1" becomes "root_my_sg_d1", and
      // putting the dots back would give "root.my.sg.d1". The true path therefore travels in
      // devicePath.
      TreeNode node = TreeNode::make(replace_all(d, '.', '_'), d, TreeNodeType::Device);
      node.parent_id = parent_id;
      node.is_expandable = true;
      node.metadata["is_container"] = true;
      node.metadata["node_category"] = "data_node";
      node.metadata["devicePath"] = d;
      node.metadata["storageGroup"] = group;
      nodes.push_back(std::move(node));
    }
    QLOG_INFO("存储组 {} 生成了 {} 个设备节点", group, nodes.size());
  } else if (kind == "Device" || kind == "device") {
    bool present = false;
    // A devicePath text is used as it is. One of another type makes the parent id itself the path,
    // and a missing one has the path rebuilt from the id by turning underscores into dots.
    std::string device;
    if (auto path = text_member(metadata, "devicePath", present))
      device = *path;
    else
      device = present ? parent_id : replace_all(parent_id, '_', '.');
    // Taken from the metadata when it is a text, and from the first two nodes of the device when
    // it is missing; it stays empty when the member is there with another type.
    std::string group;
    if (auto g = text_member(metadata, "storageGroup", present)) {
      group = *g;
    } else if (!present) {
      const auto parts = split_iotdb_path(device);
      if (parts.size() >= 2) group = parts[0] + "." + parts[1];
    }
    QLOG_DEBUG("获取设备 {} 的时间序列（节点ID: {}, 存储组: {}）", device, parent_id, group);
    // The device may come from metadata sent back by the interface; the listing checks it against
    // the path grammar and throws when it does not fit.
    for (const auto& m : list_iotdb_device_timeseries(device)) {
      // Dots inside a measurement name are replaced in the id only; the name shown, timeseriesPath
      // and measurement keep them.
      TreeNode node = TreeNode::make(fmt::format("{}_{}", parent_id, replace_all(m, '.', '_')), m,
                                     TreeNodeType::Timeseries);
      node.parent_id = parent_id;
      node.is_leaf = true;
      node.metadata["is_container"] = false;
      node.metadata["node_category"] = "data_leaf";
      node.metadata["devicePath"] = device;
      node.metadata["timeseriesPath"] = fmt::format("{}.{}", device, m);
      node.metadata["measurement"] = m;
      node.metadata["storageGroup"] = group;
      nodes.push_back(std::move(node));
    }
  } else if (kind == "Trigger" || kind == "trigger") {
    items(&IoTDBOfficialClient::list_iotdb_triggers, TreeNodeType::Trigger, false);
  } else if (kind == "Function" || kind == "function") {
    items(&IoTDBOfficialClient::list_iotdb_functions, TreeNodeType::Function, false);
  } else if (kind == "SchemaTemplate" || kind == "schema_template") {
    items(&IoTDBOfficialClient::list_iotdb_schema_templates, TreeNodeType::SchemaTemplate, false);
  } else if (kind == "SystemInfo" || kind == "system_info") {
    // The listing is static, and a pointer to it does not fit Lister, so it has a loop of its own.
    for (const auto& name : list_iotdb_system_info_items())
      nodes.push_back(leaf_item(parent_id, name, TreeNodeType::SystemInfo, true));
  } else if (kind == "VersionInfo" || kind == "version_info") {
    items(&IoTDBOfficialClient::get_iotdb_version, TreeNodeType::VersionInfo, true);
  } else {
    // An unknown kind is no error: the node simply has no children.
    QLOG_DEBUG("未知的节点类型: {}", kind);
  }

  QLOG_INFO("========== 获取树子节点完成 ==========");
  QLOG_INFO("父节点ID: {}", parent_id);
  QLOG_INFO("节点类型: {}", kind);
  QLOG_INFO("子节点数量: {}", nodes.size());
  return nodes;
}

}  // namespace quorvanta::database::iotdb
