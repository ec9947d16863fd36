// The connection commands: saved configurations, live connections and their statuses, pools
// and the health monitor.

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "app/application.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/connections/connection_service.hpp"
#include "services/stores/page_notices.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::commands::connection");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using models::ConnectionConfig;
using services::ConnectionService;

// Logs the phrase with the exception's text and throws that same text as a CommandError, so the
// log and the caller see one message. A phrase P and an exception text "timeout" give "P:
// timeout". It never returns, which is why a catch block ending in it needs no return of its own.
[[noreturn]] void fail(const char* phrase, const std::exception& e) {
  std::string text = fmt::format("{}: {}", phrase, e.what());
  QLOG_ERROR("{}", text);
  throw CommandError(text);
}

// Copies the hash map into an ordered one, so that iteration goes by ascending key instead of by
// hash order, which may change as entries come and go.
template <typename K, typename V>
std::map<K, V> sorted(const std::unordered_map<K, V>& m) {
  return std::map<K, V>(m.begin(), m.end());
}

// An absent time becomes JSON null, so get_connection_info keeps the member in its answer instead
// of leaving it out.
boost::json::value optional_time(const std::optional<time::Timestamp>& t) {
  if (!t) return nullptr;
  return boost::json::value(time::format_rfc3339(*t));
}

// The generic form of a query result: absent optional members left out (cells stay as they are).
void drop_null_members(boost::json::value& v) {
  // Edits the value in place and goes down through objects and arrays. Only object members are
  // erased; a null that is an array element stays, because removing it would shift the cells after
  // it. So {"a":null,"b":[1,null]} becomes {"b":[1,null]}.
  if (auto* o = v.if_object()) {
    for (auto it = o->begin(); it != o->end();) {
      if (it->value().is_null()) {
        // Boost.JSON fills the erased slot with the object's last member, so the iterator is not
        // advanced and that member is checked next. The member order can change by this:
        // {"a":null,"b":1,"c":2} becomes {"c":2,"b":1}.
        it = o->erase(it);
      } else {
        drop_null_members(it->value());
        ++it;
      }
    }
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a)
      if (item.is_object() || item.is_array()) drop_null_members(item);
  }
}

// What the server says about itself, for a connected connection; null when it cannot be had.
boost::json::value server_info(ConnectionService& service, const std::string& id) {
  database::DatabaseClientHandle client;
  try {
    // A connection whose client cannot be had gives null rather than an error, so
    // get_connection_info still answers with the rest of its details.
    client = service.manager()->get_connection_client(id);
  } catch (const std::exception&) {
    return nullptr;
  }
  boost::json::object info;
  // These two types get a fixed answer without any query; the other types go on to the diagnostics
  // query below.
  switch (client->db_type()) {
    case models::DbType::IoTDB:
      info["type"] = "iotdb";
      info["version"] = "1.x";
      return info;
    case models::DbType::ObjectStorage:
      info["type"] = "object-storage";
      return info;
    default:
      break;
  }
  try {
    // The query runs before info is filled, and an exception from it or from the conversion ends
    // in null, so the caller gets either the complete object or null, never a type without its
    // diagnostics.
    boost::json::value diagnostics =
        json::to_value(client->execute_client_query("SHOW DIAGNOSTICS", std::nullopt));
    drop_null_members(diagnostics);
    info["type"] = "influxdb";
    info["diagnostics"] = std::move(diagnostics);
    return info;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- saved configurations ------------------------------------------------------------------

// The saved record of the id; fails only while the saved connections cannot be had.
std::optional<ConnectionConfig> saved_config(ConnectionService& service, const std::string& id) {
  // An empty optional is passed on as a normal result, which validate_connection_exists turns into
  // "false". Only an exception becomes a CommandError.
  try {
    return service.get_connection_config(id);
  } catch (const std::exception& e) {
    fail("获取连接失败", e);
  }
}

// Tells the interface, once, that the saved connections could not be read and where the file
// was kept, and what else waits for a page (services::PageNotices).
void notify_kept_aside(CommandContext& c, services::ConnectionService& service) {
  // Looked up before the notice is taken: without a PageNotices service the function returns here,
  // and the notice is not used up with nowhere to show it.
  auto notices = c.services().get<services::PageNotices>();
  if (!notices) return;
  auto kept = service.take_kept_aside_notice();
  if (!kept) return;
  notices->post("连接配置文件无法读取", fmt::format("已保留原文件 {}，当前没有已保存的连接",
                                                    text::quote_path(kept->string())));
}

// On the lane only once the saved connections are loaded, with no notice to send first, and for
// a list small enough to be written there at once.
constexpr std::size_t kLaneList = 200;

// Handlers call this before they read the saved records, so that a read which may have to wait
// does not hold up the io lane. The list flag adds the size limit and is set by get_connections
// alone; single lookups are not bound by it.
void leave_lane_unless_ready(CommandContext& c, const ConnectionService& service,
                             bool list = false) {
  if (!c.on_lane()) return;
  // The order of the operands matters: the count is asked for only when the records are ready and
  // no notice is pending. With list set, 200 records stay on the lane and 201 leave it.
  if (!service.saved_connections_ready() || service.kept_aside_notice_pending() ||
      (list && service.saved_connection_count() > kLaneList))
    c.leave_lane();
}

// The service hands over finished JSON text, which is returned unchanged. The notice is sent only
// after the list was read, so a failing read throws first and leaves the notice untaken.
std::string get_connections(CommandContext& c) {
  auto service = connection_service(c);
  leave_lane_unless_ready(c, *service, true);
  QLOG_DEBUG("处理获取连接列表命令");
  std::string answer;
  try {
    answer = service->list_connection_configs_json();
  } catch (const std::exception& e) {
    fail("获取连接失败", e);
  }
  notify_kept_aside(c, *service);
  return answer;
}

std::string get_connection(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  leave_lane_unless_ready(c, *service);
  QLOG_DEBUG("处理获取连接命令: {}", id);
  return json::write(saved_config(*service, id));
}

// Takes the same steps as get_connection and differs only in its log text, so a change to one
// usually belongs in the other too.
std::string get_connection_safe(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  leave_lane_unless_ready(c, *service);
  QLOG_DEBUG("安全获取连接: {}", id);
  return json::write(saved_config(*service, id));
}

// Handlers return JSON text, not values, so a count of 3 is answered as the bare digit 3, which is
// a valid JSON number.
std::string get_connection_count(CommandContext& c) {
  auto service = connection_service(c);
  QLOG_DEBUG("处理获取连接数量命令");
  return std::to_string(service->count_connections());
}

std::string validate_connection_exists(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  leave_lane_unless_ready(c, *service);
  QLOG_DEBUG("验证连接是否存在: {}", id);
  return saved_config(*service, id) ? "true" : "false";
}

std::string initialize_connections(CommandContext& c) {
  auto service = connection_service(c);
  QLOG_DEBUG("初始化连接服务，加载保存的连接配置（不建立连接）");
  try {
    service->load_connections_file();
  } catch (const std::exception& e) {
    fail("加载连接配置失败", e);
  }
  // The JSON text for "no value", used by the commands that have nothing to give back; failure is
  // told by an exception alone.
  return "null";
}

std::string create_connection(CommandContext& c) {
  auto config = c.arg<ConnectionConfig>("config");
  auto service = connection_service(c);
  QLOG_DEBUG("处理创建连接命令: {}", config.name);
  try {
    // The configuration is moved into the service, so anything needed from it, such as the name
    // for the log, must be read before this line.
    return json::write(service->store_connection_config(std::move(config)));
  } catch (const std::exception& e) {
    fail("创建连接失败", e);
  }
}

std::string update_connection(CommandContext& c) {
  auto config = c.arg<ConnectionConfig>("config");
  auto service = connection_service(c);
  // The shared object-storage registry, where start-up registered it.
  auto s3 = c.services().get<database::S3ClientManager>();
  QLOG_DEBUG("处理更新连接命令: {}", config.name);
  try {
    // The service receives a plain pointer, null when the lookup found no registry. The local s3
    // stays in scope until the call is over.
    service->update_saved_connection(std::move(config), s3.get());
  } catch (const std::exception& e) {
    fail("更新连接失败", e);
  }
  return "null";
}

std::string delete_connection(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  QLOG_DEBUG("处理删除连接命令: {}", id);
  try {
    service->delete_saved_connection(id);
  } catch (const std::exception& e) {
    fail("删除连接失败", e);
  }
  return "null";
}

// Stores the configurations one by one and goes on after a failure. Nothing is rolled back: if the
// second of three fails, the first and third stay stored, yet the command throws an error naming
// the second and the new ids are not returned.
std::string sync_connections(CommandContext& c) {
  auto configs = c.arg<std::vector<ConnectionConfig>>("configs");
  auto service = connection_service(c);
  QLOG_DEBUG("处理同步连接配置命令，共 {} 个连接", configs.size());
  std::vector<std::string> ids;
  std::vector<std::string> failures;
  for (auto& config : configs) {
    // Copied first, because the log lines and the failure text need the name after config has been
    // moved from.
    std::string name = config.name;
    try {
      ids.push_back(service->store_connection_config(std::move(config)));
      QLOG_DEBUG("同步连接成功: {}", name);
    } catch (const std::exception& e) {
      QLOG_ERROR("同步连接失败: {} - {}", name, e.what());
      failures.push_back(fmt::format("连接 '{}': {}", name, e.what()));
    }
  }
  if (!failures.empty())
    throw CommandError(fmt::format("部分连接同步失败: {}", fmt::join(failures, "; ")));
  QLOG_INFO("成功同步 {} 个连接配置", ids.size());
  // Reached only when no configuration failed, so the ids match the input by position: ids[i]
  // belongs to configs[i].
  return json::write(ids);
}

// ---- live connections ----------------------------------------------------------------------

std::string get_connection_status(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  QLOG_DEBUG("处理获取连接状态命令: {}", id);
  // The lookup may find no status, a case get_connection_info also provides for; the empty result
  // is written out instead of being reported as an error.
  return json::write(service->manager()->lookup_connection_status(id));
}

std::string test_connection(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  QLOG_DEBUG("处理测试连接命令: {}", id);
  try {
    return json::write(service->test_saved_connection(id));
  } catch (const std::exception& e) {
    fail("测试连接失败", e);
  }
}

// Takes a whole configuration instead of the id of a saved one. With no catch here, an exception
// leaves with its own text, without the log line and phrase that fail would add.
std::string test_new_connection(CommandContext& c) {
  auto config = c.arg<ConnectionConfig>("config");
  auto service = connection_service(c);
  QLOG_DEBUG("处理测试新连接命令: {}", config.name);
  return json::write(service->test_new_connection(config));
}

// Combines the saved record, the manager's status and, for a live connection, what the server
// reports. Only the record is required: a missing one is an error here, unlike in get_connection,
// while a missing status or server answer becomes null in the details.
std::string get_connection_info(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  QLOG_DEBUG("处理获取连接详细信息命令: {}", id);
  auto config = service->get_connection_config(id);
  if (!config) throw CommandError(fmt::format("连接不存在: {}", id));
  auto status = service->manager()->lookup_connection_status(id);
  boost::json::value info = nullptr;
  // The status is tested for presence before it is read. Any state other than Connected skips the
  // server query and leaves info null.
  if (status && status->status == models::ConnectionState::Connected)
    info = server_info(*service, id);

  boost::json::object details;
  details["id"] = config->id;
  details["name"] = config->name;
  details["dbType"] = models::db_type_to_string(config->db_type);
  details["host"] = config->host;
  details["port"] = config->port;
  // The explicit json value on one side gives both branches a common type; a plain string and
  // nullptr would not convert to each other as needed.
  details["username"] = config->username ? boost::json::value(*config->username) : nullptr;
  details["status"] = status ? json::to_value(*status) : nullptr;
  details["serverInfo"] = std::move(info);
  details["createdAt"] = optional_time(config->created_at);
  details["updatedAt"] = optional_time(config->updated_at);
  return json::write(boost::json::value(std::move(details)));
}

std::string get_all_connection_statuses(CommandContext& c) {
  auto service = connection_service(c);
  QLOG_DEBUG("处理获取所有连接状态命令");
  return json::write(sorted(service->get_connection_statuses()));
}

// The answer is either "true" or an exception; a failed attempt never comes back as "false".
std::string establish_connection(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  // The shared object-storage registry, where start-up registered it.
  auto s3 = c.services().get<database::S3ClientManager>();
  QLOG_DEBUG("建立数据库连接: {}", id);
  try {
    service->register_connection_client(id, s3.get());
  } catch (const std::exception& e) {
    fail("建立连接失败", e);
  }
  QLOG_DEBUG("连接建立成功: {}", id);
  return "true";
}

std::string health_check_all_connections(CommandContext& c) {
  auto service = connection_service(c);
  QLOG_DEBUG("处理健康检查所有连接命令");
  return json::write(service->check_all_connections_health());
}

// Runs the service's connect step for a saved connection, where establish_connection only calls
// the one that registers a client. Success is answered with "null", not "true".
std::string connect_to_database(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  // A connected object-storage connection is also one the object-storage commands find.
  auto s3 = c.services().get<database::S3ClientManager>();
  QLOG_DEBUG("处理连接数据库命令: {}", id);
  try {
    service->connect_saved_connection(id, s3.get());
  } catch (const std::exception& e) {
    fail("连接数据库失败", e);
  }
  return "null";
}

std::string debug_connection_manager(CommandContext& c) {
  auto service = connection_service(c);
  QLOG_DEBUG("处理调试连接管理器命令");
  // The count, configurations and statuses come from three separate calls, so a change made by
  // another command in between may show in the later ones only.
  std::size_t count = service->count_connections();
  auto configs = service->list_connection_configs();
  auto statuses = service->get_connection_statuses();
  boost::json::object status_map;
  // Filled in the order of the service's map, without the sorting that get_all_connection_statuses
  // applies.
  for (const auto& [id, status] : statuses) status_map[id] = json::to_value(status);
  boost::json::object snapshot;
  snapshot["connection_count"] = count;
  snapshot["connections"] = models::connection_configs_to_value(configs);
  snapshot["statuses"] = std::move(status_map);
  // Asks for a particular offset form by name, while optional_time takes the formatter's default,
  // so the two kinds of timestamp need not look alike.
  snapshot["timestamp"] = time::format_rfc3339(time::now(), time::Offset::PlusZero);
  return json::write(boost::json::value(std::move(snapshot)));
}

// ---- pools -----------------------------------------------------------------------------------

std::string disconnect_from_database(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  QLOG_DEBUG("处理断开数据库连接命令: {}", id);
  service->disconnect_connection_pool(id);
  return "null";
}

std::string get_connection_pool_stats(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = connection_service(c);
  QLOG_DEBUG("获取连接池统计信息: {}", id);
  // Declared outside the try block so that it can be used after it. Because fail does not return,
  // the code below runs only with stats filled in.
  database::PoolStats stats;
  try {
    stats = service->lookup_pool_stats(id);
  } catch (const std::exception& e) {
    fail("获取连接池统计信息失败", e);
  }
  boost::json::value answer = json::to_value(stats);
  // Relies on PoolStats being converted to a JSON object; the id is added here so that the answer
  // tells which connection it belongs to.
  answer.as_object()["connection_id"] = id;
  return json::write(answer);
}

// ---- health monitor ------------------------------------------------------------------------

std::string start_connection_monitoring(CommandContext& c) {
  auto interval = c.opt<std::uint64_t>("intervalSeconds");
  auto service = connection_service(c);
  QLOG_DEBUG("启动连接健康监控，间隔: {}秒",
             interval ? fmt::format("Some({})", *interval) : std::string("None"));
  try {
    // An absent interval becomes 30 seconds. A given one is passed on unchanged, so 0 reaches the
    // service as 0.
    service->start_connection_monitoring(c.runtime(), interval.value_or(30));
  } catch (const std::exception& e) {
    fail("启动连接健康监控失败", e);
  }
  return "null";
}

std::string stop_connection_monitoring(CommandContext& c) {
  auto service = connection_service(c);
  QLOG_DEBUG("停止连接健康监控");
  service->stop_connection_monitoring();
  return "null";
}

}  // namespace

// Pairs each command name with its handler. Rows marked Runs::Lane may run on an io lane, where
// blocking would hold up the other work of that thread, so such a handler must be quick or leave
// the lane first, as the readers of saved records do. Rows without a third value take the default
// of CommandRow. Before marking a row, check that its handler does not wait for a server or a file
// while on the lane.
std::vector<app::CommandRow> connection_commands() {
  return {
      {"get_connections", get_connections, app::Runs::Lane},
      {"get_connection", get_connection, app::Runs::Lane},
      {"get_connection_safe", get_connection_safe, app::Runs::Lane},
      {"get_connection_count", get_connection_count, app::Runs::Lane},
      {"validate_connection_exists", validate_connection_exists, app::Runs::Lane},
      {"initialize_connections", initialize_connections},
      {"create_connection", create_connection},
      {"update_connection", update_connection},
      {"delete_connection", delete_connection},
      {"sync_connections", sync_connections},
      {"get_connection_status", get_connection_status, app::Runs::Lane},
      {"test_connection", test_connection},
      {"test_new_connection", test_new_connection},
      {"get_connection_info", get_connection_info},
      {"get_all_connection_statuses", get_all_connection_statuses},
      {"establish_connection", establish_connection},
      {"health_check_all_connections", health_check_all_connections},
      {"connect_to_database", connect_to_database},
      {"debug_connection_manager", debug_connection_manager},
      {"disconnect_from_database", disconnect_from_database},
      {"get_connection_pool_stats", get_connection_pool_stats},
      {"start_connection_monitoring", start_connection_monitoring},
      {"stop_connection_monitoring", stop_connection_monitoring},
  };
}

}  // namespace quorvanta::commands
