// The IoTDB commands: schema templates, storage groups, devices and timeseries, information
// about devices, timeseries, the server and its cluster, statements, inserts, users,
// functions and triggers.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "database/client.hpp"
#include "database/iotdb/drivers/official_thrift.hpp"
#include "services/admin/iotdb_admin.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/statement_secrets.hpp"

// Commands mostly follow one path: read the arguments, have the statement checked or built by the
// admin services, get the live client, run the statement and turn its result into JSON. Refused
// input is handled by checked and ends the command before a connection is needed, while failures
// during the server work pass through on_server and carry the command's phrase. Both end in fail,
// which logs the text and throws it as the answer. Changes are answered with "null".
QLOG_TARGET("Quorvanta::commands::iotdb");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using database::DatabaseClientHandle;
using models::QueryResult;
namespace iotdb = services;

// Being noreturn, it can end the catch branches of checked and on_server without those functions
// needing a value to return there.
[[noreturn]] void fail(const std::string& text) {
  QLOG_ERROR("{}", text);
  throw CommandError(text);
}

// Runs a check that needs no server; its refusal is the answer.
template <typename Fn>
auto checked(Fn&& fn) {
  try {
    // Only IoTDBInputError is caught, and its text is answered without a phrase. Fn may return a
    // statement or nothing at all; both uses occur below.
    return fn();
  } catch (const iotdb::IoTDBInputError& e) {
    fail(e.what());
  }
}

// Runs the work against the server; its failure is answered behind `phrase` ("...失败: {}").
template <typename Fn>
auto on_server(std::string_view phrase, Fn&& fn) {
  try {
    // Catches every standard exception, wider than checked does, so whatever goes wrong during the
    // work is answered behind the phrase. Input checks are therefore kept in checked, where their
    // text stays as it is.
    return fn();
  } catch (const std::exception& e) {
    fail(fmt::format(fmt::runtime(phrase), e.what()));
  }
}

QueryResult run(const database::DatabaseClient& client, const std::string& statement,
                std::string_view phrase) {
  // Runs without a storage group; execute_iotdb_query calls the client itself because it may have
  // one to pass.
  return on_server(phrase, [&] { return client.execute_client_query(statement, std::nullopt); });
}

// Rows too short to read do not fail a command; they are left out and reported here. Each entry of
// skipped is the number of cells one such row had: with expected 4 and entries 2 and 3, two
// warnings are logged.
template <typename T>
void warn_skipped(const iotdb::ReadRows<T>& rows, std::string_view what) {
  for (std::size_t cells : rows.skipped)
    QLOG_WARN("IoTDB {}数据格式不正确，期望至少 {} 列，实际 {} 列", what, rows.expected, cells);
}

// ---- schema templates -----------------------------------------------------------------------

std::string get_iotdb_templates(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 IoTDB 模板列表: {}", id);
  const auto client = live_client(c, id);
  // A fixed statement with nothing from the caller in it, so no check comes before it.
  const auto result = run(*client, "SHOW SCHEMA TEMPLATES", "获取模板列表失败: {}");
  return json::write(iotdb::template_names(result));
}

std::string get_iotdb_template_info(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  // Not const, because it is moved into the answer at the end, after its last use in the
  // statement.
  auto name = c.arg<std::string>("templateName");
  QLOG_DEBUG("获取 IoTDB 模板详细信息: {} - {}", id, name);
  // The name is pasted into the statement text below without quotes, so it has to be checked
  // first. Doing it before live_client also means a bad name is refused whatever the state of the
  // connection.
  checked([&] { iotdb::check_iotdb_name(name, "模板名称"); });
  const auto client = live_client(c, id);
  const auto result =
      run(*client, fmt::format("SHOW NODES IN SCHEMA TEMPLATE {}", name), "获取模板信息失败: {}");
  return json::write(iotdb::template_info(std::move(name), result));
}

std::string create_iotdb_template(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto info = c.arg<iotdb::TemplateInfo>("templateInfo");
  QLOG_DEBUG("创建 IoTDB 模板: {} - {}", id, info.name);
  // Building the statement is the check: a template that is refused throws here and no client is
  // asked for.
  const std::string statement = checked([&] { return iotdb::create_template_statement(info); });
  const auto client = live_client(c, id);
  QLOG_DEBUG("创建模板 SQL: {}", statement);
  run(*client, statement, "创建模板失败: {}");
  QLOG_INFO("模板 '{}' 创建成功", info.name);
  return "null";
}

// Mount and unmount: "SET SCHEMA TEMPLATE t TO p" and "UNSET SCHEMA TEMPLATE t FROM p".
std::string template_on_path(CommandContext& c, std::string_view log_line,
                             std::string_view statement, std::string_view phrase) {
  // The caller's texts must fit the argument order: log_line takes id, name and path, statement
  // takes name and then path, and phrase takes the error. They are runtime formats, so the
  // compiler does not check this.
  const auto id = c.arg<std::string>("connectionId");
  const auto name = c.arg<std::string>("templateName");
  const auto path = c.arg<std::string>("path");
  QLOG_DEBUG(fmt::runtime(log_line), id, name, path);
  checked([&] {
    iotdb::check_iotdb_name(name, "模板名称");
    // PathUse::Change is passed for paths in statements that alter something; the SHOW commands
    // further down pass PathUse::Read.
    iotdb::check_iotdb_path(path, iotdb::PathUse::Change);
  });
  const auto client = live_client(c, id);
  // With name t1 and path root.sg.d1, mounting sends "SET SCHEMA TEMPLATE t1 TO root.sg.d1".
  run(*client, fmt::format(fmt::runtime(statement), name, path), phrase);
  return "null";
}

std::string mount_iotdb_template(CommandContext& c) {
  return template_on_path(c, "挂载 IoTDB 模板: {} - {} 到 {}", "SET SCHEMA TEMPLATE {} TO {}",
                          "挂载模板失败: {}");
}

std::string unmount_iotdb_template(CommandContext& c) {
  return template_on_path(c, "卸载 IoTDB 模板: {} - {} 从 {}", "UNSET SCHEMA TEMPLATE {} FROM {}",
                          "卸载模板失败: {}");
}

std::string drop_iotdb_template(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto name = c.arg<std::string>("templateName");
  QLOG_DEBUG("删除 IoTDB 模板: {} - {}", id, name);
  // The same check as for reading a template, needed here because the name goes straight into a
  // DROP statement.
  checked([&] { iotdb::check_iotdb_name(name, "模板名称"); });
  const auto client = live_client(c, id);
  run(*client, fmt::format("DROP SCHEMA TEMPLATE {}", name), "删除模板失败: {}");
  return "null";
}

// ---- storage groups, devices and timeseries -------------------------------------------------

std::string get_iotdb_storage_groups(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 IoTDB 存储组列表: {}", id);
  const auto client = live_client(c, id);
  // Storage groups are what the general client interface lists as databases, so no statement is
  // written here.
  return json::write(
      on_server("获取存储组列表失败: {}", [&] { return client->list_client_databases(); }));
}

std::string get_iotdb_devices(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto group = c.arg<std::string>("storageGroup");
  QLOG_DEBUG("获取 IoTDB 设备列表: {} - {}", id, group);
  const auto client = live_client(c, id);
  // The service both queries and reads the result, so the whole call sits inside on_server.
  return json::write(
      on_server("获取设备列表失败: {}", [&] { return iotdb::list_devices(*client, group); }));
}

std::string get_iotdb_timeseries(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto group = c.arg<std::string>("storageGroup");
  const auto device = c.arg<std::string>("device");
  QLOG_DEBUG("获取 IoTDB 时间序列列表: {} - {}.{}", id, group, device);
  const auto client = live_client(c, id);
  // Group and device are passed separately; joining them into a path is left to the service.
  return json::write(on_server("获取时间序列列表失败: {}",
                               [&] { return iotdb::list_timeseries(*client, group, device); }));
}

std::string create_iotdb_storage_group(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto group = c.arg<std::string>("storageGroup");
  // When missing, the builder gets an empty optional and not a number such as 0.
  const auto ttl = c.opt<std::int64_t>("ttl");
  QLOG_DEBUG("创建 IoTDB 存储组: {} - {}", id, group);
  // CREATE and DELETE share one builder, so the group name goes through the same function in both
  // commands.
  const auto statement =
      checked([&] { return iotdb::storage_group_statement("CREATE", group, ttl); });
  const auto client = live_client(c, id);
  run(*client, statement, "创建存储组失败: {}");
  QLOG_INFO("存储组 '{}' 创建成功", group);
  return "null";
}

std::string delete_iotdb_storage_group(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto group = c.arg<std::string>("storageGroup");
  QLOG_DEBUG("删除 IoTDB 存储组: {} - {}", id, group);
  // Deleting has no time to live, hence the empty optional.
  const auto statement =
      checked([&] { return iotdb::storage_group_statement("DELETE", group, std::nullopt); });
  const auto client = live_client(c, id);
  run(*client, statement, "删除存储组失败: {}");
  QLOG_INFO("存储组 '{}' 删除成功", group);
  return "null";
}

std::string create_iotdb_timeseries(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto path = c.arg<std::string>("timeseriesPath");
  const auto data_type = c.arg<std::string>("dataType");
  // Encoding and compression are both optional and go to the builder as they came; no default is
  // filled in here.
  const auto encoding = c.opt<std::string>("encoding");
  const auto compression = c.opt<std::string>("compression");
  QLOG_DEBUG("创建 IoTDB 时间序列: {} - {}", id, path);
  const auto statement = checked(
      [&] { return iotdb::create_timeseries_statement(path, data_type, encoding, compression); });
  const auto client = live_client(c, id);
  run(*client, statement, "创建时间序列失败: {}");
  QLOG_INFO("时间序列 '{}' 创建成功", path);
  return "null";
}

std::string delete_iotdb_timeseries(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto path = c.arg<std::string>("timeseriesPath");
  QLOG_DEBUG("删除 IoTDB 时间序列: {} - {}", id, path);
  // Checked on its own because the statement is put together here and not by a builder.
  checked([&] { iotdb::check_iotdb_path(path, iotdb::PathUse::Change); });
  const auto client = live_client(c, id);
  run(*client, fmt::format("DELETE TIMESERIES {}", path), "删除时间序列失败: {}");
  QLOG_INFO("时间序列 '{}' 删除成功", path);
  return "null";
}

// ---- information ----------------------------------------------------------------------------

std::string get_iotdb_device_info(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto device = c.arg<std::string>("devicePath");
  QLOG_DEBUG("获取 IoTDB 设备信息: {} - {}", id, device);
  checked([&] { iotdb::check_iotdb_path(device, iotdb::PathUse::Read); });
  const auto client = live_client(c, id);
  const auto result =
      run(*client, fmt::format("SHOW TIMESERIES {}.* ", device), "获取设备信息失败: {}");
  boost::json::object out;
  out["device"] = device;
  // Cast to a fixed-width type that Boost.JSON stores directly as an unsigned number.
  out["timeseriesCount"] = static_cast<std::uint64_t>(iotdb::count_rows(result));
  return json::write_value(boost::json::value(std::move(out)));
}

std::string get_iotdb_timeseries_info(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto path = c.arg<std::string>("timeseriesPath");
  QLOG_DEBUG("获取 IoTDB 时间序列信息: {} - {}", id, path);
  checked([&] { iotdb::check_iotdb_path(path, iotdb::PathUse::Read); });
  const auto client = live_client(c, id);
  const auto result =
      run(*client, fmt::format("SHOW TIMESERIES {}", path), "获取时间序列信息失败: {}");
  // Reading the reply may also be refused. That refusal goes through checked, so it is answered as
  // its own text, though the server has already replied by then.
  return json::write(checked([&] { return iotdb::timeseries_info(result); }));
}

std::string get_iotdb_timeseries_statistics(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto path = c.arg<std::string>("timeseriesPath");
  QLOG_DEBUG("获取 IoTDB 时间序列统计信息: {} - {}", id, path);
  // Built only for its check and then dropped, so that a bad path is refused before the client is
  // fetched. The statement really sent is built below, once the types are known.
  checked([&] { iotdb::statistics_statement(path, true); });
  const auto client = live_client(c, id);
  // The series' types decide what may be asked: a server refuses MAX_VALUE, MIN_VALUE and AVG
  // of text and booleans. A path that names no series has nothing to count.
  const auto schema = run(*client, fmt::format("SHOW TIMESERIES {}", path), "获取统计信息失败: {}");
  // Stays empty when the path names no series; the answer is then made from this empty result and
  // no second query is sent.
  QueryResult result;
  if (iotdb::count_rows(schema) > 0) {
    // The flag is now the real one: numeric_timeseries decides from the schema rows whether the
    // numeric aggregates are included.
    const std::string statement =
        iotdb::statistics_statement(path, iotdb::numeric_timeseries(schema));
    result = run(*client, statement, "获取统计信息失败: {}");
  }
  return json::write_value(boost::json::value(iotdb::timeseries_statistics(path, result)));
}

std::string get_iotdb_server_info(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 IoTDB 服务器信息: {}", id);
  const auto client = live_client(c, id);
  // Three statements in a row, each with its own phrase, so the answer tells which one failed. If
  // any of them fails the command ends, and no partial information is returned.
  const auto version = run(*client, "SHOW VERSION", "查询版本信息失败: {}");
  const auto groups = run(*client, "COUNT STORAGE GROUP", "查询存储组数量失败: {}");
  const auto timeseries = run(*client, "COUNT TIMESERIES", "查询时间序列数量失败: {}");
  boost::json::object out;
  out["connection_id"] = id;
  out["storage_group_count"] = iotdb::reported_count(groups);
  out["timeseries_count"] = iotdb::reported_count(timeseries);
  // A reply without data gives null for the version, while data that holds no rows gives an empty
  // array.
  if (version.data) {
    boost::json::array rows;
    for (auto& row : iotdb::data_rows(version)) rows.push_back(std::move(row));
    out["version"] = std::move(rows);
  } else {
    out["version"] = nullptr;
  }
  return json::write_value(boost::json::value(std::move(out)));
}

std::string get_iotdb_cluster_info(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 IoTDB 集群信息: {}", id);
  const auto client = live_client(c, id);
  // Rows that can be read are answered even when others were skipped; the skipped ones show up in
  // the log only.
  const auto nodes = iotdb::cluster_nodes(run(*client, "SHOW CLUSTER", "获取集群信息失败: {}"));
  warn_skipped(nodes, "集群节点");
  return json::write(nodes.records);
}

// ---- statements, inserts, users, functions and triggers -------------------------------------

std::string execute_iotdb_query(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto query = c.arg<std::string>("query");
  const auto group = c.opt<std::string>("storageGroup");
  // The statement is the caller's own and may set a user's password, so only the masked form is
  // logged. The original text is what runs.
  QLOG_DEBUG("执行 IoTDB 查询: {} - {}", id, utils::mask_passwords(query));
  const auto client = live_client(c, id);
  // The statement is sent as given, without going through checked; the optional storage group goes
  // along with it.
  const auto result =
      on_server("查询执行失败: {}", [&] { return client->execute_client_query(query, group); });
  std::string out;
  // A query result has its own serializer, which writes into a string, instead of json::write.
  models::serialize_query_result(result, out);
  return out;
}

std::string insert_iotdb_data(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto device = c.arg<std::string>("devicePath");
  // Handed to the builder as given; no unit is converted here.
  const auto timestamp = c.arg<std::int64_t>("timestamp");
  const auto measurements = c.arg<std::vector<std::string>>("measurements");
  const auto values = c.arg<std::vector<std::string>>("values");
  QLOG_DEBUG("插入 IoTDB 数据: {} - {}", id, device);
  // Measurements and values arrive as two separate lists, the values as text. The builder gets
  // both, so a refusal comes before anything is sent.
  const auto statement =
      checked([&] { return iotdb::insert_statement(device, timestamp, measurements, values); });
  const auto client = live_client(c, id);
  run(*client, statement, "插入数据失败: {}");
  // Counts the measurements asked for, not anything the server reported.
  QLOG_INFO("数据插入成功: {} 个测量点", measurements.size());
  return "null";
}

std::string get_iotdb_users(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 IoTDB 用户列表: {}", id);
  const auto client = live_client(c, id);
  // Users are answered directly, without the list of skipped rows that functions and triggers
  // have.
  return json::write(iotdb::users(run(*client, "LIST USER", "获取用户列表失败: {}")));
}

std::string get_iotdb_functions(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 IoTDB 函数列表: {}", id);
  const auto client = live_client(c, id);
  const auto rows = iotdb::functions(run(*client, "SHOW FUNCTIONS", "获取函数列表失败: {}"));
  // Logged before answering, so the log explains a list shorter than the server's.
  warn_skipped(rows, "函数");
  return json::write(rows.records);
}

std::string get_iotdb_triggers(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取 IoTDB 触发器列表: {}", id);
  const auto client = live_client(c, id);
  // Reads the reply in the same way as the functions, with rows that are too short left out of the
  // answer.
  const auto rows = iotdb::triggers(run(*client, "SHOW TRIGGERS", "获取触发器列表失败: {}"));
  warn_skipped(rows, "触发器");
  return json::write(rows.records);
}

}  // namespace

// Maps the command names to the handlers above. Each name is a plain string, so a misspelt one
// still compiles and the command is simply not found under its intended name.
std::vector<app::CommandRow> iotdb_commands() {
  return {
      {"get_iotdb_templates", get_iotdb_templates},
      {"get_iotdb_template_info", get_iotdb_template_info},
      {"create_iotdb_template", create_iotdb_template},
      {"mount_iotdb_template", mount_iotdb_template},
      {"unmount_iotdb_template", unmount_iotdb_template},
      {"drop_iotdb_template", drop_iotdb_template},
      {"get_iotdb_storage_groups", get_iotdb_storage_groups},
      {"get_iotdb_devices", get_iotdb_devices},
      {"get_iotdb_timeseries", get_iotdb_timeseries},
      {"create_iotdb_storage_group", create_iotdb_storage_group},
      {"delete_iotdb_storage_group", delete_iotdb_storage_group},
      {"create_iotdb_timeseries", create_iotdb_timeseries},
      {"delete_iotdb_timeseries", delete_iotdb_timeseries},
      {"get_iotdb_device_info", get_iotdb_device_info},
      {"get_iotdb_timeseries_info", get_iotdb_timeseries_info},
      {"get_iotdb_timeseries_statistics", get_iotdb_timeseries_statistics},
      {"get_iotdb_server_info", get_iotdb_server_info},
      {"get_iotdb_cluster_info", get_iotdb_cluster_info},
      {"execute_iotdb_query", execute_iotdb_query},
      {"insert_iotdb_data", insert_iotdb_data},
      {"get_iotdb_users", get_iotdb_users},
      {"get_iotdb_functions", get_iotdb_functions},
      {"get_iotdb_triggers", get_iotdb_triggers},
  };
}

}  // namespace quorvanta::commands
