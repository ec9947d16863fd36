// The database statistics, the quick table queries, the table export and the metadata export.

#include "app/application.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "database/client.hpp"
#include "services/admin/database_metadata.hpp"
#include "services/admin/database_summary.hpp"
#include "services/admin/table_statements.hpp"
#include "services/connections/connection_service.hpp"
#include "services/data_transfer/table_export.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

// Serves table and database queries for a connection named by its id. A handler reads its
// arguments, gets the client from live_client, and either has a statement built, run and
// serialised through built(), run() and reply(), or hands the client to a service that collects
// the data. The failures caught here leave as CommandError, and only some of them are logged on
// the way. The table export adds a streaming path that is tried before the ordinary query.
QLOG_TARGET(quorvanta::log_modules::kDatabase);

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;

// Logs and throws the same text. Being noreturn, it can end a catch block in a function that must
// return a value, as run() and built() do.
[[noreturn]] void logged_failure(const std::string& text) {
  QLOG_ERROR("{}", text);
  throw CommandError(text);
}

// Runs one statement; a failure is logged and answered behind the phrase.
models::QueryResult run(const database::DatabaseClient& client, const std::string& statement,
                        const std::string& database, const char* phrase) {
  try {
    return client.execute_client_query(statement, database);
  } catch (const std::exception& e) {
    // The phrase is a format string checked only at run time, so it must hold one valid {} for the
    // message: "执行表查询失败: {}" with "timeout" gives "执行表查询失败: timeout".
    logged_failure(fmt::format(fmt::runtime(phrase), e.what()));
  }
}

// An IoTDB name the builder refuses is answered behind the phrase, as the statement's failure
// would be, and nothing is sent; its other refusals are answered as they are.
template <typename Build>
auto built(const char* phrase, Build build) {
  // Handlers are tried in order: keep the path error first, so that it gets the phrase and the log
  // line even where it also counts as an ExportError. Exceptions of other types pass through
  // unchanged.
  try {
    return build();
  } catch (const services::IoTDBPathError& e) {
    logged_failure(fmt::format(fmt::runtime(phrase), e.what()));
  } catch (const services::ExportError& e) {
    throw CommandError(e.what());
  }
}

std::string reply(const models::QueryResult& result) {
  std::string out;
  models::serialize_query_result(result, out);
  return out;
}

std::string get_database_stats(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto database = c.arg<std::string>("database");
  QLOG_DEBUG("处理获取数据库统计信息命令: {} - {}", id, database);
  // Fetched outside the try block, so a failure to get the client is not logged by the handler
  // below.
  const auto client = live_client(c, id);
  try {
    return json::write(services::collect_database_stats(*client, database));
  } catch (const services::ExportError& e) {
    logged_failure(e.what());
  }
}

std::string execute_table_query(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto database = c.arg<std::string>("database");
  const auto table = c.arg<std::string>("table");
  const auto query_type = c.arg<std::string>("queryType");
  const auto limit = c.opt<std::uint32_t>("limit");
  QLOG_DEBUG("处理表查询命令: {} - {} - {} - {}", id, database, table, query_type);
  const auto client = live_client(c, id);
  // The lambda captures by reference, which is sound because built() calls it before returning.
  // The statement is complete before run() starts, and both steps use the same phrase, so the
  // caller sees one wording for either failure.
  const std::string statement = built("执行表查询失败: {}", [&] {
    return services::table_query_statement(client->db_type() == models::DbType::IoTDB, database,
                                           table, query_type, limit);
  });
  return reply(run(*client, statement, database, "执行表查询失败: {}"));
}

std::string preview_table_data(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto database = c.arg<std::string>("database");
  const auto table = c.arg<std::string>("table");
  // An absent limit becomes 100 here, whereas execute_table_query passes its optional limit on and
  // leaves that case to the builder.
  const auto limit = c.opt<std::int64_t>("limit").value_or(100);
  QLOG_DEBUG("处理预览表数据命令: {} - {} - {}", id, database, table);
  const auto client = live_client(c, id);
  const std::string statement = built("预览表数据失败: {}", [&] {
    return services::preview_statement(client->db_type() == models::DbType::IoTDB, table, limit);
  });
  return reply(run(*client, statement, database, "预览表数据失败: {}"));
}

std::string get_table_statistics(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto database = c.arg<std::string>("database");
  const auto table = c.arg<std::string>("table");
  QLOG_DEBUG("处理获取表统计信息命令: {} - {} - {}", id, database, table);
  const auto client = live_client(c, id);
  // Here built() wraps the whole collection, queries included, not just the making of a statement.
  // An ExportError therefore comes back with its own text and without a log line.
  return json::write_value(built("获取表统计信息失败: {}", [&] {
    return services::collect_table_statistics(*client, database, table);
  }));
}

std::string export_table_data(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto database = c.arg<std::string>("database");
  const auto table = c.arg<std::string>("table");
  const auto format = c.arg<std::string>("format");
  const auto limit = c.opt<std::uint32_t>("limit");
  const auto file_path = path_arg(c, "filePath");
  // The target is checked before the client is fetched, so a refused path ends the command before
  // any query is sent.
  refuse_protected_target(file_path, "创建文件失败: ");
  QLOG_DEBUG("处理导出表数据命令: {} - {} - {} - {}", id, database, table, format);
  const auto client = live_client(c, id);
  const std::string statement = built("查询数据失败: {}", [&] {
    return services::export_statement(client->db_type() == models::DbType::IoTDB, database, table,
                                      limit);
  });
  try {
    // Only the exact text "csv" tries streaming; "CSV" or another format goes straight to the
    // query below. When the stream gives back an empty result, control also falls through to that
    // query, so an empty result means "not handled", not "failed".
    if (format == "csv") {
      if (auto done = services::stream_csv_export(*client, database, statement, file_path))
        return json::write(*done);
    }
  } catch (const services::ExportError& e) {
    // One exception type covers both query and file failures here, and the message prefix tells
    // them apart: only query failures are logged. The literal must stay in step with the text the
    // export service throws.
    if (std::string_view(e.what()).starts_with("查询数据失败")) QLOG_ERROR("{}", e.what());
    throw CommandError(e.what());
  }
  // The ordinary path holds the complete result in memory before the file is written.
  const models::QueryResult result = run(*client, statement, database, "查询数据失败: {}");
  try {
    return json::write(services::write_table_export(result, format, file_path));
  } catch (const services::ExportError& e) {
    throw CommandError(e.what());
  }
}

std::string export_database_metadata(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto database = c.arg<std::string>("database");
  QLOG_DEBUG("处理导出数据库元数据命令: {} - {}", id, database);
  const auto client = live_client(c, id);
  try {
    // The current time is read here and passed in, so the collector need not consult the clock for
    // it. Its ExportError is answered unlogged, unlike in get_database_stats.
    return json::write_value(services::collect_database_metadata(*client, database, time::now()));
  } catch (const services::ExportError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

// Each string is the name a caller uses for the handler beside it; renaming one breaks its
// callers, not the build.
std::vector<app::CommandRow> database_stats_commands() {
  return {
      {"get_database_stats", get_database_stats},
      {"execute_table_query", execute_table_query},
      {"preview_table_data", preview_table_data},
      {"get_table_statistics", get_table_statistics},
      {"export_table_data", export_table_data},
      {"export_database_metadata", export_database_metadata},
  };
}

}  // namespace quorvanta::commands
