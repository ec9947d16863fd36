// The database commands: the data-source tree, databases, retention policies, measurements,
// field and tag keys, table schema and structure, and line-protocol templates.

#include <boost/json/value.hpp>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "database/influxdb/client.hpp"
#include "database/s3/registry.hpp"
#include "services/admin/database_structure.hpp"
#include "services/connections/connection_service.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

// Serves requests about the tree, databases, retention policies, measurements, keys and schemas
// through a client. The usual path reads the arguments, obtains a client, runs a built statement
// or a client method, and flattens the result to JSON. Most failures end in fail, which logs and
// throws a CommandError; run, listing_rows and built take a phrase so that building and sending a
// statement fail under the same words. IoTDB is told apart by is_iotdb, since it needs other
// statements, an empty answer or a refusal.
QLOG_TARGET("Quorvanta::commands::database");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using database::DatabaseClientHandle;
using text::debug_list;
using text::debug_option;

// Logs and throws the same text, so an answer the user reports can be found in the log. Being
// noreturn, it lets a function with a return value end in a catch block that only calls fail.
[[noreturn]] void fail(const std::string& text) {
  QLOG_ERROR("{}", text);
  throw CommandError(text);
}

// Puts the phrase in front of the cause: "创建数据库失败" with the cause "timeout" gives "创建数据库失败:
// timeout".
[[noreturn]] void fail(std::string_view phrase, const std::exception& cause) {
  fail(fmt::format("{}: {}", phrase, cause.what()));
}

// Registers and tests a saved connection before its client is looked up.
DatabaseClientHandle connected_client_for(CommandContext& c, const std::string& id) {
  // Only get_tree_children and get_databases come through here. The other handlers go to a client
  // directly, without this connecting step.
  auto service = connection_service(c);
  // The S3 manager is optional, so the pointer handed on below may be null.
  auto s3 = c.services().get<database::S3ClientManager>();
  try {
    service->connect_saved_connection(id, s3.get());
  } catch (const std::exception& e) {
    QLOG_ERROR("自动建立连接失败: {}", e.what());
    throw CommandError(fmt::format("建立连接失败: {}", e.what()));
  }
  // Looked up only after the connect step has returned, since that step is what registers the
  // connection.
  return live_client(*service, id);
}

bool is_iotdb(const database::DatabaseClient& client) {
  return client.db_type() == models::DbType::IoTDB;
}

// An IoTDB server has no such thing (retention policies, tags): the command is refused before
// anything is sent, rather than sending InfluxQL that the server cannot parse.
constexpr std::string_view kNotForIoTDB = "此操作暂不支持 IoTDB";

// Has to be called before a statement is built or run. It throws on IoTDB, so the rest of the
// handler is skipped and the answer reads, for example, "创建保留策略失败: 此操作暂不支持 IoTDB".
void refuse_on_iotdb(const database::DatabaseClient& client, std::string_view phrase) {
  if (is_iotdb(client)) fail(fmt::format("{}: {}", phrase, kNotForIoTDB));
}

std::string_view db_type_name(const database::DatabaseClient& client) {
  return models::db_type_to_string(client.db_type());
}

// Runs one statement against the database; a failure is answered behind `phrase`.
models::QueryResult run(const database::DatabaseClient& client, const std::string& statement,
                        const std::optional<std::string>& database, std::string_view phrase) {
  // Two kinds of failure end under the same phrase: an exception from the client, and an error
  // carried inside a result that came back normally. The first item with an error decides the
  // text, and the rows of the other items are dropped with it.
  models::QueryResult result;
  try {
    result = client.execute_client_query(statement, database);
  } catch (const std::exception& e) {
    fail(phrase, e);
  }
  // A statement the server refused is that refusal, not an empty listing.
  for (const auto& item : result.results)
    if (item.error) fail(fmt::format("{}: {}", phrase, *item.error));
  return result;
}

// The rows of a key or value listing, a failure answered behind `phrase`: without a
// measurement the answer holds one series per measurement, and every one is read.
std::vector<models::Row> listing_rows(const database::DatabaseClient& client,
                                      const std::string& statement, const std::string& database,
                                      const std::optional<std::string>& measurement,
                                      std::string_view phrase) {
  // The flag is true only when no measurement was given: for "cpu" it is false and one series is
  // expected, for an absent measurement every series is read.
  return services::result_rows(run(client, statement, database, phrase), !measurement);
}

// A builder's refusal of a name is answered behind `phrase`, as the statement's failure would
// be, and nothing is sent.
template <typename Build>
std::string built(std::string_view phrase, Build build) {
  // Only StructureError is caught, as that is how a builder refuses a name. A handler that uses
  // built and then run gives the same phrase for both steps.
  try {
    return build();
  } catch (const services::StructureError& e) {
    fail(phrase, e);
  }
}

// ---- tree ----------------------------------------------------------------------------------

std::string get_tree_nodes(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  QLOG_INFO("🌳 处理获取数据源树节点命令: {}", id);
  auto client = live_client(c, id);
  QLOG_INFO("✅ 成功获取连接客户端: {}", id);
  // Declared outside the try so that the catch covers the client's work alone, and not the logging
  // and writing that follow.
  std::vector<models::TreeNode> nodes;
  try {
    nodes = client->build_data_source_tree();
  } catch (const std::exception& e) {
    fail("获取数据源树失败", e);
  }
  // The list of names serves the log only, so the pass over the nodes is made only when Info is
  // enabled for this target.
  if (log::detail::enabled(qlog_target_, log::Level::Info)) {
    std::vector<std::string> shown;
    shown.reserve(nodes.size());
    for (const auto& node : nodes)
      shown.push_back(
          fmt::format("{} ({})", node.name, models::tree_node_display_name(node.node_type)));
    QLOG_INFO("🎉 成功生成 {} 个树节点: {}", nodes.size(), debug_list(shown));
  }
  // write_tree_nodes already yields JSON text; wrapping it in json::write would quote it a second
  // time.
  return models::write_tree_nodes(nodes);
}

std::string get_tree_children(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto parent = c.arg<std::string>("parentNodeId");
  auto node_type = c.arg<std::string>("nodeType");
  // Optional, and passed to the client as it came, so the client has to cope with its absence.
  auto metadata = c.opt<boost::json::value>("metadata");
  QLOG_DEBUG("处理获取树节点子节点命令: {} - {}", id, parent);
  auto client = connected_client_for(c, id);
  try {
    return models::write_tree_nodes(client->get_client_tree_children(parent, node_type, metadata));
  } catch (const std::exception& e) {
    fail("获取树节点子节点失败", e);
  }
}

// ---- databases -----------------------------------------------------------------------------

std::string get_databases(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("处理获取数据库列表命令: {}", id);
  auto client = connected_client_for(c, id);
  std::vector<std::string> names;
  try {
    names = client->list_client_databases();
  } catch (const std::exception& e) {
    fail("获取数据库列表失败", e);
  }
  // The raw list is logged here because names is moved into the filter on the next step.
  QLOG_DEBUG("原始数据库列表: {}", debug_list(names));
  // Splits the outcome into the names kept and a count of those removed: of four names with one
  // internal, kept holds three and removed is 1. Only kept is answered.
  auto filtered = services::filter_internal_databases(std::move(names));
  if (filtered.removed > 0)
    QLOG_DEBUG("已过滤 {} 个内部数据库，剩余数据库: {}", filtered.removed,
               debug_list(filtered.kept));
  return json::write(filtered.kept);
}

// Creates or drops the database `databaseName` names; a failure is answered as
// "<phrase>: <cause>".
std::string change_database(CommandContext& c,
                            void (*change)(const database::DatabaseClient&, const std::string&),
                            const char* entry, const char* phrase) {
  // The shared body of create_database and drop_database, which differ in the operation, the log
  // format and the failure phrase they pass in.
  auto id = c.arg<std::string>("connectionId");
  auto name = c.arg<std::string>("databaseName");
  // The format is known only at run time, so fmt cannot check it while compiling. It may ask for
  // no more than the two values given here, the id and the name, or formatting fails when the line
  // is written.
  QLOG_DEBUG(fmt::runtime(entry), id, name);
  auto client = live_client(c, id);
  try {
    change(*client, name);
  } catch (const std::exception& e) {
    fail(phrase, e);
  }
  return std::string("null");
}

std::string create_database(CommandContext& c) {
  return change_database(c, services::create_database, "处理创建数据库命令: {} - {}",
                         "创建数据库失败");
}

std::string drop_database(CommandContext& c) {
  return change_database(c, services::drop_database, "处理删除数据库命令: {} - {}",
                         "删除数据库失败");
}

std::string get_database_info(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  QLOG_DEBUG("处理获取数据库信息命令: {} - {}", id, database);
  auto client = live_client(c, id);
  // Policies and measurements are fetched one after the other, each under its own phrase, so the
  // answer tells which of them failed. If either fails, no partial information is given.
  std::vector<models::RetentionPolicy> policies;
  try {
    policies = client->list_client_retention_policies(database);
  } catch (const std::exception& e) {
    fail("获取保留策略失败", e);
  }
  std::vector<std::string> measurements;
  try {
    measurements = client->list_client_measurements(database);
  } catch (const std::exception& e) {
    fail("获取测量列表失败", e);
  }
  auto info = services::make_database_info(database, std::move(policies), measurements);
  QLOG_INFO("数据库信息获取成功: {}", database);
  return json::write(info);
}

std::string refresh_database_structure(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  QLOG_DEBUG("处理刷新数据库结构命令: {} - {}", id, database);
  live_client(c, id);
  QLOG_INFO("数据库 '{}' 结构已刷新", database);
  return "null";
}

// ---- retention policies --------------------------------------------------------------------

std::vector<models::RetentionPolicy> retention_policies(const database::DatabaseClient& client,
                                                        const std::string& database) {
  // Shared by the list and the single-policy commands, so both report a failed listing in the same
  // words.
  try {
    return client.list_client_retention_policies(database);
  } catch (const std::exception& e) {
    fail("获取保留策略失败", e);
  }
}

std::string get_retention_policies(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  QLOG_DEBUG("处理获取保留策略命令: {} - {}", id, database);
  auto client = live_client(c, id);
  return json::write(retention_policies(*client, database));
}

std::string get_retention_policy(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto name = c.arg<std::string>("policyName");
  QLOG_DEBUG("处理获取保留策略详情命令: {} - {} - {}", id, database, name);
  auto client = live_client(c, id);
  // The policy is picked out of the full list fetched from the server. A name that is not in it
  // ends in fail on the next line, so the caller gets an error and not a null.
  auto policy = services::find_retention_policy(retention_policies(*client, database), name);
  if (!policy) fail(fmt::format("未找到保留策略: {}", name));
  return json::write(*policy);
}

// The statement of a config, or the refusal of its durations before anything is sent.
template <typename Build>
std::string policy_statement(Build build, const services::RetentionPolicyConfig& config) {
  // Unlike built, this answers the refusal with its own text and puts no phrase in front. Passing
  // the builder in lets create and alter share the same translation.
  try {
    return build(config);
  } catch (const services::StructureError& e) {
    fail(e.what());
  }
}

std::string create_retention_policy(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto config = c.arg<services::RetentionPolicyConfig>("config");
  QLOG_DEBUG("处理创建保留策略命令: {} - {}", id, config.name);
  auto client = live_client(c, id);
  // Comes before the statement is built, so on IoTDB the durations in the config are not even
  // looked at.
  refuse_on_iotdb(*client, "创建保留策略失败");
  auto statement = policy_statement(services::create_retention_policy_statement, config);
  QLOG_DEBUG("创建保留策略 SQL: {}", statement);
  // The answer's rows are of no interest, but the call has to go through run: a refusal inside the
  // result would otherwise pass for success and be logged as such.
  run(*client, statement, config.database, "创建保留策略失败");
  QLOG_INFO("保留策略创建成功: {}.{}", config.database, config.name);
  return "null";
}

std::string alter_retention_policy(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto config = c.arg<services::RetentionPolicyConfig>("config");
  QLOG_DEBUG("处理修改保留策略命令: {} - {}", id, config.name);
  auto client = live_client(c, id);
  refuse_on_iotdb(*client, "修改保留策略失败");
  auto statement = policy_statement(services::alter_retention_policy_statement, config);
  // No database goes along with this statement, unlike for create and drop, so the statement
  // itself has to say which one is meant. The builder has it at hand in config.
  run(*client, statement, std::nullopt, "修改保留策略失败");
  QLOG_INFO("保留策略 '{}' 修改成功", config.name);
  return "null";
}

std::string drop_retention_policy(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto name = c.arg<std::string>("policyName");
  QLOG_DEBUG("处理删除保留策略命令: {} - {} - {}", id, database, name);
  auto client = live_client(c, id);
  refuse_on_iotdb(*client, "删除保留策略失败");
  // The database is used twice: the builder needs it for the statement, and run passes it on as
  // the database to run against.
  run(*client, services::drop_retention_policy_statement(database, name), database,
      "删除保留策略失败");
  QLOG_INFO("保留策略 '{}' 删除成功", name);
  return "null";
}

// ---- measurements --------------------------------------------------------------------------

std::vector<std::string> run_management_node_query(const services::ConnectionService& service,
                                                   const std::string& id, const std::string& node) {
  auto client = live_client(service, id);
  // The optional is dereferenced without a test, so node must be one that
  // management_node_statement knows. list_measurements calls this only after
  // is_management_node_type has accepted the text; a node type added to that test needs a
  // statement as well.
  const std::string statement(*services::management_node_statement(node));
  QLOG_DEBUG("执行管理查询: {}", statement);
  // These queries belong to the server and not to one database, hence the empty database argument.
  auto result = run(*client, statement, std::nullopt, "管理查询失败");
  // The first column of the rows holds the item to show, and further columns are left out of the
  // answer.
  auto texts = services::column_texts(services::result_rows(result), 0);
  QLOG_DEBUG("管理查询 '{}' 返回 {} 个项目", statement, texts.size());
  return texts;
}

// The measurements of `database`, or the items of a management node.
std::string list_measurements(CommandContext& c, const char* entry) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  QLOG_DEBUG(fmt::runtime(entry), id, database);
  // The database argument does double duty, as the tree also sends a management node's type in it.
  // This test has to come first, or that type would be passed to list_client_measurements as a
  // database name.
  if (services::is_management_node_type(database)) {
    QLOG_DEBUG("处理管理节点查询: {}", database);
    return json::write(run_management_node_query(*connection_service(c), id, database));
  }
  auto client = live_client(c, id);
  try {
    return json::write(client->list_client_measurements(database));
  } catch (const std::exception& e) {
    fail("获取测量列表失败", e);
  }
}

// Gives the same answer as get_measurements; only the log line differs.
std::string show_measurements(CommandContext& c) {
  return list_measurements(c, "处理显示测量列表命令: {} - {}");
}

std::string get_measurements(CommandContext& c) {
  return list_measurements(c, "处理获取测量列表命令: {} - {}");
}

std::string drop_measurement(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto measurement = c.arg<std::string>("measurement");
  QLOG_DEBUG("处理删除测量命令: {} - {} - {}", id, database, measurement);
  auto client = live_client(c, id);
  // The builder is told which kind of server it writes for, so this command is not refused on
  // IoTDB as the retention policy changes are. A name it rejects is answered under the same phrase
  // as a failed run.
  auto statement = built("删除测量失败", [&] {
    return services::drop_measurement_statement(is_iotdb(*client), database, measurement);
  });
  run(*client, statement, database, "删除测量失败");
  QLOG_INFO("测量 '{}' 删除成功", measurement);
  return "null";
}

// ---- field and tag keys --------------------------------------------------------------------

std::string get_field_keys(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto measurement = c.opt<std::string>("measurement");
  QLOG_DEBUG("处理获取字段键命令: {} - {} - {}", id, database, debug_option(measurement));
  // Answered before the service or a client is fetched, so a management node gets its empty list
  // even when the connection is down.
  if (services::is_management_node_type(database)) {
    QLOG_DEBUG("管理节点不支持字段查询: {}", database);
    return "[]";
  }
  auto service = connection_service(c);
  // Filled by one of the two branches below. The first returns "[]" while the handle is still
  // empty, so the code after the branches can dereference it without a test.
  DatabaseClientHandle client;
  if (database::iotdb_container_kind(database)) {
    // Only the IoTDB tree has these nodes; on any other server the text names a database.
    try {
      // A failed lookup is swallowed on purpose of the test below: with no client to ask, the text
      // is taken for a tree node and answered with an empty list. With a client that is not IoTDB,
      // the same text goes on as a database name.
      client = service->manager()->get_connection_client(id);
    } catch (const std::exception&) {
    }
    if (!client || is_iotdb(*client)) {
      QLOG_DEBUG("系统节点不支持字段查询: {}", database);
      return "[]";
    }
  } else {
    client = live_client(*service, id);
  }
  QLOG_DEBUG("🔍 commands/database字段查询 - 数据库类型: {}, database: {}, measurement: {}",
             db_type_name(*client), database, debug_option(measurement));
  const bool iotdb = is_iotdb(*client);
  // A client that speaks SQL (3.x) lists its keys from information_schema.
  if (client->lists_keys_by_sql() && measurement) {
    // Reached only with a measurement in hand, which list_sql_field_keys requires. Without one,
    // even a client that lists keys by SQL goes on to the statement below.
    std::vector<std::string> names;
    try {
      names = client->list_sql_field_keys(database, *measurement);
    } catch (const std::exception& e) {
      fail("获取字段键失败", e);
    }
    return json::write(names);
  }
  auto statement = built("获取字段键失败", [&] {
    return services::field_keys_statement(iotdb, database, measurement);
  });
  if (iotdb)
    QLOG_DEBUG("🔍 commands/database生成IoTDB字段查询: {}", statement);
  else
    QLOG_DEBUG("🔍 commands/database生成InfluxDB字段查询: {}", statement);
  auto rows = listing_rows(*client, statement, database, measurement, "获取字段键失败");
  // Column 0 is the key's name; whatever else a row tells about the field is left out.
  return json::write(services::column_texts(rows, 0));
}

std::string get_tag_keys(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto measurement = c.opt<std::string>("measurement");
  QLOG_DEBUG("处理获取标签键命令: {} - {} - {}", id, database, debug_option(measurement));
  auto client = live_client(c, id);
  QLOG_DEBUG("🔍 commands/database标签查询 - 数据库类型: {}, database: {}, measurement: {}",
             db_type_name(*client), database, debug_option(measurement));
  // An empty list is a true answer to which tags there are, so nothing is refused here, whereas
  // get_tag_cardinality must refuse because it would have to give a number.
  if (is_iotdb(*client)) {
    QLOG_DEBUG("🔍 commands/database IoTDB不支持标签，返回空结果");
    return "[]";
  }
  // Follows the same rule as get_field_keys: the SQL listing needs a measurement, and without one
  // the statement below is used.
  if (client->lists_keys_by_sql() && measurement) {
    std::vector<std::string> names;
    try {
      names = client->list_sql_tag_keys(database, *measurement);
    } catch (const std::exception& e) {
      fail("获取标签键失败", e);
    }
    return json::write(names);
  }
  // IoTDB has already been answered above, so this builder takes no flag for the kind of server.
  auto statement = services::tag_keys_statement(database, measurement);
  QLOG_DEBUG("🔍 commands/database生成InfluxDB标签查询: {}", statement);
  auto rows = listing_rows(*client, statement, database, measurement, "获取标签键失败");
  return json::write(services::column_texts(rows, 0));
}

std::string get_tag_values(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto tag_key = c.arg<std::string>("tagKey");
  auto measurement = c.opt<std::string>("measurement");
  QLOG_DEBUG("处理获取标签值命令: {} - {} - {} - {}", id, database, tag_key,
             debug_option(measurement));
  auto client = live_client(c, id);
  const bool iotdb = is_iotdb(*client);
  // IoTDB is not turned away beforehand: the builder gets the flag, and if it refuses, its
  // StructureError is answered under this phrase with nothing sent.
  auto statement = built("获取标签值失败", [&] {
    return services::tag_values_statement(iotdb, database, tag_key, measurement);
  });
  auto rows = listing_rows(*client, statement, database, measurement, "获取标签值失败");
  // InfluxQL lists tag values as a key column and a value column, such as host and web01, so the
  // value is in column 1, where the key listings read column 0.
  return json::write(services::column_texts(rows, 1));
}

std::string get_tag_cardinality(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto table = c.arg<std::string>("table");
  auto tag = c.arg<std::string>("tag");
  QLOG_DEBUG("处理获取标签基数命令: {} - {} - {} - {}", id, database, table, tag);
  auto client = live_client(c, id);
  // Without tags there is no count to give: a 0 would read as measured.
  if (is_iotdb(*client)) throw CommandError(fmt::format("获取标签值失败: {}", kNotForIoTDB));
  models::QueryResult result;
  try {
    // The flag can be a plain false because IoTDB was refused just above. The table stands in the
    // measurement's place, so the listing is limited to that table.
    result = client->execute_client_query(
        services::tag_values_statement(false, database, tag, table), database);
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("获取标签值失败: {}", e.what()));
  }
  // The cardinality is the number of rows the value listing returned: three rows give 3. The
  // values themselves are not sent back.
  return json::write(
      services::tag_cardinality_value(services::result_rows(result).size(), database, table, tag));
}

// ---- table schema and structure ------------------------------------------------------------

std::string get_table_schema(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto measurement = c.arg<std::string>("measurement");
  QLOG_DEBUG("处理获取表结构命令: {} - {} - {}", id, database, measurement);
  auto client = live_client(c, id);
  try {
    // The service queries through the client itself, and the try also covers the writing of its
    // result, so a failure anywhere in the two gets the one phrase.
    return json::write(services::get_table_schema(*client, database, measurement));
  } catch (const std::exception& e) {
    fail("获取表结构失败", e);
  }
}

std::string get_table_structure(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto table = c.arg<std::string>("table");
  QLOG_DEBUG("处理获取表结构命令: {} - {} - {}", id, database, table);
  auto client = live_client(c, id);
  const bool iotdb = is_iotdb(*client);
  // Fields are asked for first and tags second. A failure in either ends the command, so a
  // structure is never answered with only one half of it.
  auto statement = built("获取字段信息失败",
                         [&] { return services::table_fields_statement(iotdb, database, table); });
  auto fields = run(*client, statement, database, "获取字段信息失败");
  // IoTDB has no tags to ask for, so a ready-made result takes their place and only one statement
  // is sent. On other servers a second one is run, under its own phrase, so the answer tells which
  // half failed.
  auto tags = iotdb ? services::iotdb_table_tags_result()
                    : run(*client, services::tag_keys_statement(database, table), database,
                          "获取标签信息失败");
  return json::write(services::table_structure_value(table, fields, tags));
}

// ---- templates -----------------------------------------------------------------------------

std::string generate_insert_template(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  auto table = c.arg<std::string>("table");
  // The result is not used and no client is looked up: the template is text built from the table
  // name and the time, and the id and database only reach the log.
  connection_service(c);
  QLOG_DEBUG("处理生成插入模板命令: {} - {} - {}", id, database, table);
  // Line protocol counts time in nanoseconds by default, so one second after the epoch is
  // 1000000000. The time is read per call, and two templates for the same table can therefore
  // differ.
  const auto now = services::nanoseconds_since_epoch(time::now());
  return json::write(services::insert_template(table, now));
}

std::string create_measurement_template(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto database = c.arg<std::string>("database");
  // As in generate_insert_template, no client is involved; here the database name and the time
  // make up the template.
  connection_service(c);
  QLOG_DEBUG("处理创建测量模板命令: {} - {}", id, database);
  const auto now = services::nanoseconds_since_epoch(time::now());
  return json::write(services::measurement_template(database, now));
}

}  // namespace

// No row names a Runs or Takes value, so all of these commands keep the defaults. Two rows may
// lead to the same work, as show_measurements and get_measurements do, but each has its own
// handler.
std::vector<app::CommandRow> database_commands() {
  return {
      {"get_tree_nodes", get_tree_nodes},
      {"get_tree_children", get_tree_children},
      {"get_databases", get_databases},
      {"create_database", create_database},
      {"drop_database", drop_database},
      {"get_database_info", get_database_info},
      {"refresh_database_structure", refresh_database_structure},
      {"get_retention_policies", get_retention_policies},
      {"get_retention_policy", get_retention_policy},
      {"create_retention_policy", create_retention_policy},
      {"alter_retention_policy", alter_retention_policy},
      {"drop_retention_policy", drop_retention_policy},
      {"show_measurements", show_measurements},
      {"get_measurements", get_measurements},
      {"drop_measurement", drop_measurement},
      {"get_field_keys", get_field_keys},
      {"get_tag_keys", get_tag_keys},
      {"get_tag_values", get_tag_values},
      {"get_tag_cardinality", get_tag_cardinality},
      {"get_table_schema", get_table_schema},
      {"get_table_structure", get_table_structure},
      {"generate_insert_template", generate_insert_template},
      {"create_measurement_template", create_measurement_template},
  };
}

}  // namespace quorvanta::commands
