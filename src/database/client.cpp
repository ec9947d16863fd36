/*
 * Routes each database operation to the client that kind_ holds: a plain InfluxDB 1.x or 2.x/3.x
 * client, the unified InfluxDB client, an IoTDB slot or an object store client. Methods either
 * visit the variant with a case for each kind, or ask with as<>() for the kinds they serve and end
 * in an empty answer or a refusal. The IoTDB client sits in a slot shared behind a mutex, which is
 * locked before the client is reached. The free functions hold the longer work, above all the
 * connection tests, which fall back between 2.x and 3.x and combine both errors.
 */
#include "database/client.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "database/influxdb/v1_driver.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/overloaded.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::database::client");

namespace quorvanta::database {
namespace {

using Clock = std::chrono::steady_clock;

using utils::Overloaded;

// A configured version whose leading number is 3.
bool configured_as_v3(const models::ConnectionConfig& config) {
  // Without a configured version this is false, which sends the callers on to ask the server for
  // its version.
  return config.version && version_major(*config.version) == 3u;
}

// The caller must hold the slot's lock, and keep it for as long as it uses the returned reference.
// A slot whose client has not been made throws here, so callers need no null check.
IoTDBClient& iotdb_of(IoTDBSlot& slot) QV_REQUIRES(slot.mutex) {
  if (!slot.client) throw ClientError("IoTDB客户端未创建");
  return *slot.client;
}

// ---------------------------------------------------------------------------------------------
// Statements

models::QueryResult object_store_query(S3DatabaseClient& client) {
  // The statement is not looked at for an object store: a query there is a listing of the default
  // bucket, and without a bucket name it fails before a request is sent.
  const std::optional<std::string>& bucket = client.default_bucket();
  if (!bucket || bucket->empty()) throw ClientError("未指定存储桶");
  return object_listing_result(
      client.list_s3_objects(*bucket, std::nullopt, std::nullopt, std::nullopt, 100));
}

// ---------------------------------------------------------------------------------------------
// Databases of the plain 2.x/3.x client

std::vector<std::string> list_databases_2x(const InfluxDB2xClient& client,
                                           std::optional<utils::Deadline> deadline) {
  // The configured version wins over detection and saves its request. Detection and the listing
  // that follows share the one deadline, so a slow detection leaves less time for the list.
  if (configured_as_v3(client.config())) {
    QLOG_INFO("根据配置使用 InfluxDB 3.x 数据库列表获取方法");
    return client.list_databases_v3(deadline);
  }
  if (text::contains(client.detect_version_v2(deadline), "3.x")) {
    QLOG_INFO("检测到 InfluxDB 3.x，使用数据库列表获取方法");
    return client.list_databases_v3(deadline);
  }
  QLOG_INFO("使用 InfluxDB 2.x 组织列表获取方法");
  // A 2.x server has no databases in this sense; its organizations take their place, and their
  // names are what the caller receives.
  return client.list_organizations_v2(deadline);
}

// ---------------------------------------------------------------------------------------------
// Connection tests

// The cause in front of a ping's transport error: from the transfer's own failure code, then,
// when that names no cause, from the text.
std::string_view ping_failure_cause(const utils::HttpError& error) {
  using Kind = utils::HttpError::Kind;
  // The kinds that name no cause are listed in place of a default, so a compiler that checks enum
  // switches can point at a kind added later.
  switch (error.kind()) {
    case Kind::Timeout:
      return "连接超时，请检查网络连接或增加超时时间";
    case Kind::Refused:
      return "连接被拒绝，请检查服务器地址和端口是否正确";
    case Kind::Unreachable:
      return "服务器不可达，请检查网络连接";
    case Kind::Resolve:
      return "无法解析服务器地址，请检查主机名是否正确";
    case Kind::Tls:
      return "TLS/SSL 连接失败，请检查证书和 SSL 设置";
    case Kind::Connect:
    case Kind::Proxy:
    case Kind::TooLarge:
    case Kind::Other:
      break;
  }
  // The first match wins, so a text with both "timeout" and "refused" is reported as a timeout.
  const std::string_view text = error.what();
  if (text::contains(text, "timeout")) return "连接超时，请检查网络连接或增加超时时间";
  if (text::contains(text, "refused")) return "连接被拒绝，请检查服务器地址和端口是否正确";
  if (text::contains(text, "unreachable")) return "服务器不可达，请检查网络连接";
  return "无法连接到服务器";
}

// Throws the error over the first of two failures that a transport failure caused, or over the
// second when neither was, so that the kind of the failure can be told from the error.
[[noreturn]] void fail_over(const std::exception_ptr& first, const std::exception_ptr& second,
                            const std::string& message) {
  // The exception behind a pointer can only be examined by throwing it again, so this does that
  // and catches it at once. Anything not derived from std::exception counts as no transport
  // failure.
  const auto by_transport = [](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return utils::transport_failure_kind(e).has_value();
    } catch (...) {
      return false;
    }
  };
  // std::throw_with_nested nests the exception being handled, so the chosen failure is thrown
  // first to make it the current one. If the first was a refused connection and the second a parse
  // error, the first is nested; with a parse error first, the second is nested, whatever it is.
  // The test of the pointer keeps an empty one from being rethrown.
  try {
    std::rethrow_exception(first && by_transport(first) ? first : second);
  } catch (...) {
    std::throw_with_nested(ClientError(message));
  }
}

// Passes through three gates: the ping must come from an InfluxDB server, a query must succeed,
// and its body must not look like a refused login. Returns the milliseconds the requests took, or
// throws ClientError at the first gate that fails.
std::uint64_t test_v1(const InfluxDB1xClient& client) {
  const auto start = Clock::now();
  const models::ConnectionConfig& config = client.config();
  QLOG_DEBUG("测试连接: {}:{}", config.host, config.port);
  // A user name without a password, or the reverse, counts as no credentials. That only brings a
  // warning, since a server may accept requests without a login.
  const bool has_credentials = config.username && config.password;
  if (!has_credentials) QLOG_WARN("警告: 未提供认证信息，这可能存在安全风险");

  const std::string base_url = influxdb::influx_base_url(config);
  utils::HttpResponse ping;
  try {
    ping = client.http_client().get(base_url + "/ping");
  } catch (const utils::HttpError& e) {
    QLOG_ERROR("HTTP ping失败: {}", e.what());
    // The transport error stays nested below the readable message, so a caller can still tell its
    // kind.
    std::throw_with_nested(ClientError(fmt::format("{}: {}", ping_failure_cause(e), e.what())));
  }
  const std::string status = utils::http_status_text(ping.status);
  QLOG_DEBUG("HTTP ping响应状态: {}", status);
  // Statuses outside 2xx end here, redirects included: a 302 has no case of its own and gets the
  // general message with its status text.
  if (ping.status < 200 || ping.status > 299) {
    switch (ping.status) {
      case 401:
        throw ClientError("认证失败 (401)，请检查用户名和密码");
      case 403:
        throw ClientError("访问被拒绝 (403)，请检查用户权限");
      case 404:
        throw ClientError("服务未找到 (404)，请检查数据库地址和端口");
      case 500:
        throw ClientError("服务器内部错误 (500)，请检查数据库日志");
      case 503:
        throw ClientError("服务不可用 (503)，数据库服务可能未启动或正在维护");
      default:
        throw ClientError(fmt::format("服务器响应错误 ({})", status));
    }
  }
  // Any web server answers a GET with 2xx; an InfluxDB server answers its ping with 204 and
  // names its version.
  if (!ping.header("X-Influxdb-Version")) {
    QLOG_ERROR("HTTP ping 应答没有 X-Influxdb-Version 头: {}", status);
    throw ClientError(
        fmt::format("不是 InfluxDB 服务: /ping 的应答 ({}) 没有 X-Influxdb-Version 头", status));
  }
  // Only a 2xx answer with the version header gets this far. A 200 with the header is still
  // refused, because a 1.x ping is expected to answer 204.
  if (ping.status != 204) {
    QLOG_ERROR("HTTP ping 应答不是 204: {}", status);
    throw ClientError(fmt::format("不是 InfluxDB 1.x 服务: /ping 的应答为 {}，应为 204", status));
  }

  InfluxQueryAnswer answer;
  try {
    // A good ping does not prove that the login works, so a real query is sent through the same
    // query client that later statements use.
    answer = client.query_client().send("SHOW DATABASES");
  } catch (const InfluxQueryError& e) {
    QLOG_ERROR("InfluxDB查询测试失败: {}", e.what());
    // The text is lowered once so that the spelling of the server's message does not matter. A
    // login failure gets a plain message of its own; any other failure is nested, which keeps its
    // cause.
    const std::string lowered = text::to_lower(e.what());
    // The query client reports a 401 as "... not authorized".
    if (text::contains(lowered, "unauthorized") || text::contains(lowered, "authentication") ||
        text::contains(lowered, "invalid credentials") || text::contains(lowered, "not authorized"))
      throw ClientError("认证失败: 用户名或密码错误");
    std::throw_with_nested(ClientError(fmt::format("InfluxDB连接测试失败: {}", e.what())));
  }
  // Taken before the body is examined, so the figure covers the ping and the query but not the
  // checks below.
  const std::uint64_t latency = time::elapsed_ms(start);

  QLOG_DEBUG("验证InfluxDB认证结果");
  // A query that did not throw can still carry a refusal in its body, so the text is searched too.
  // A body of nothing but white space is also turned down, since SHOW DATABASES answers with JSON
  // even when there is nothing to list.
  const std::string lowered = text::to_lower(answer.body);
  std::optional<std::string_view> inner;
  if (text::contains(lowered, "unauthorized") || text::contains(lowered, "authentication failed") ||
      text::contains(lowered, "invalid credentials") || text::contains(lowered, "access denied"))
    inner = "认证失败: 服务器返回认证错误";
  else if (text::trim_unicode(answer.body).empty())
    inner = "认证可能失败: 服务器返回空结果";
  // The view points at string literals, so it stays valid after the branches that set it.
  if (inner) {
    QLOG_ERROR("InfluxDB认证验证失败: {}", *inner);
    throw ClientError(fmt::format("认证验证失败: {}", *inner));
  }
  if (has_credentials) QLOG_DEBUG("已配置认证信息，认证验证通过");
  QLOG_INFO("InfluxDB认证验证成功");
  QLOG_INFO("InfluxDB连接和认证验证成功，延迟: {}ms", latency);
  QLOG_DEBUG("查询结果: {}", answer.body);
  return latency;
}

// A 3.x test without a token proves only that the server answers; it passes once the server
// also lists its databases to a request without credentials, as the connection will send them.
void require_accepted(const InfluxDB2xClient& client, V3ConnectionCheck check) {
  // With a token accepted there is nothing left to prove, and the extra request is saved.
  if (check == V3ConnectionCheck::Authenticated) return;
  try {
    client.check_open_database_list_v3();
  } catch (const std::exception& e) {
    std::throw_with_nested(ClientError(fmt::format(
        "服务器可以访问，但没有接受不带 API Token 的请求，请提供 API Token ({})", e.what())));
  }
}

std::uint64_t test_2x(const InfluxDB2xClient& client) {
  const auto start = Clock::now();
  if (configured_as_v3(client.config())) {
    QLOG_INFO("根据配置识别为 InfluxDB 3.x，使用 3.x 连接测试方法");
    try {
      require_accepted(client, client.test_connection_v3());
    } catch (const std::exception& e) {
      QLOG_ERROR("InfluxDB 3.x 连接测试失败: {}", e.what());
      // Wraps errors from either call, including the one require_accepted has already nested, so
      // the innermost cause can still be reached through the chain.
      std::throw_with_nested(ClientError(fmt::format("InfluxDB 3.x 连接测试失败: {}", e.what())));
    }
    const std::uint64_t latency = time::elapsed_ms(start);
    QLOG_INFO("InfluxDB 3.x 连接测试成功，延迟: {}ms", latency);
    return latency;
  }

  const std::string version = client.detect_version_v2();
  // Accepts both a real number and a general label: "3.0.1" matches by its start, a text such as
  // "InfluxDB 3.x" by what it contains.
  if (version.starts_with("3.") || text::contains(version, "3.x")) {
    QLOG_INFO("检测到 InfluxDB 3.x，使用 3.x 连接测试方法");
    std::string v3_error;
    std::exception_ptr v3_failure;
    try {
      require_accepted(client, client.test_connection_v3());
      const std::uint64_t latency = time::elapsed_ms(start);
      QLOG_INFO("InfluxDB 3.x 连接测试成功，延迟: {}ms", latency);
      return latency;
    } catch (const std::exception& e) {
      v3_error = e.what();
      // Kept outside the handler because the fallback runs after it ends, when the caught
      // exception could no longer be fetched. The text is copied for the same reason.
      v3_failure = std::current_exception();
    }
    QLOG_ERROR("InfluxDB 3.x 连接测试失败: {}", v3_error);
    QLOG_WARN("InfluxDB 3.x 测试失败，尝试 2.x 方法作为回退");
    try {
      // The list itself is dropped; the test passes when the request does not throw.
      client.list_organizations_v2();
    } catch (const std::exception& e) {
      QLOG_ERROR("InfluxDB 2.x 回退连接测试也失败: {}", e.what());
      // Both texts go into the message, while fail_over decides which of the two failures is
      // nested. It must be called inside this handler, where std::current_exception still gives
      // the 2.x failure.
      fail_over(v3_failure, std::current_exception(),
                fmt::format("InfluxDB 连接测试失败: 3.x 方法失败 ({}), 2.x 回退方法也失败 ({})",
                            v3_error, e.what()));
    }
    const std::uint64_t latency = time::elapsed_ms(start);
    QLOG_INFO("InfluxDB 2.x 回退连接测试成功，延迟: {}ms", latency);
    return latency;
  }

  QLOG_INFO("检测到 InfluxDB 2.x，使用 2.x 连接测试方法");
  std::string v2_error;
  std::exception_ptr v2_failure;
  try {
    // As in the fallback above, only the absence of an exception counts here.
    client.list_organizations_v2();
    const std::uint64_t latency = time::elapsed_ms(start);
    QLOG_INFO("InfluxDB 2.x 连接测试成功，延迟: {}ms", latency);
    return latency;
  } catch (const std::exception& e) {
    v2_error = e.what();
    v2_failure = std::current_exception();
  }
  QLOG_ERROR("InfluxDB 2.x 连接测试失败: {}", v2_error);
  QLOG_WARN("InfluxDB 2.x 测试失败，尝试 3.x 方法作为回退");
  try {
    // Only a request the server accepted with the connection's token passes: a 2.x server
    // that refused the 2.x request still answers the open probes of 3.x.
    require_accepted(client, client.test_connection_v3());
  } catch (const NotInfluxDBError& e) {
    // What the 2.x method failed on tells nothing more of a server that is no InfluxDB.
    QLOG_ERROR("InfluxDB 3.x 回退连接测试也失败: {}", e.what());
    std::throw_with_nested(ClientError(e.what()));
  } catch (const std::exception& e) {
    QLOG_ERROR("InfluxDB 3.x 回退连接测试也失败: {}", e.what());
    // The attempts are passed in the order they ran, so a transport failure of the 2.x attempt
    // takes precedence over whatever the 3.x attempt met.
    fail_over(v2_failure, std::current_exception(),
              fmt::format("InfluxDB 连接测试失败: 2.x 方法失败 ({}), 3.x 回退方法也失败 ({})",
                          v2_error, e.what()));
  }
  const std::uint64_t latency = time::elapsed_ms(start);
  QLOG_INFO("InfluxDB 3.x 回退连接测试成功，延迟: {}ms", latency);
  return latency;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

models::QueryResult object_listing_result(const S3ObjectPage& page) {
  // Gives an object page the shape of a query result, so callers can show it like any other table.
  // Each row must append its cells in the order of the column names, as nothing else ties the two
  // together.
  models::QueryResult result;
  result.columns = std::vector<std::string>{"name", "size", "last_modified", "type"};
  std::vector<models::Row> rows;
  rows.reserve(page.objects.size());
  for (const S3Object& object : page.objects) {
    models::Row row;
    row.emplace_back(object.name);
    row.emplace_back(object.size);
    row.emplace_back(time::format_rfc3339(object.last_modified, time::Offset::PlusZero));
    row.emplace_back(object.is_directory ? "directory" : "file");
    rows.push_back(std::move(row));
  }
  // Has to be read before the rows are moved into the result, after which the vector's size can no
  // longer be relied on.
  result.row_count = rows.size();
  result.execution_time = 0;
  result.data = std::move(rows);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

models::DbType DatabaseClient::db_type() const {
  // The generic case covers the three InfluxDB clients, because overload resolution prefers the
  // exact lambdas for the other two. A kind added to the variant would also land in it and be
  // reported as InfluxDB until it gets its own line.
  return std::visit(
      Overloaded{
          [](const std::shared_ptr<IoTDBSlot>&) { return models::DbType::IoTDB; },
          [](const std::shared_ptr<S3DatabaseClient>&) { return models::DbType::ObjectStorage; },
          [](const auto&) { return models::DbType::InfluxDB; },
      },
      kind_);
}

// Only the unified client has to be asked: generation 1 logs in with a password, 2 and 3 with a
// token. The remaining kinds fall to the generic case and use a password.
Credentials DatabaseClient::credentials() const {
  return std::visit(Overloaded{
                        [](const std::shared_ptr<InfluxDB2xClient>&) { return Credentials::Token; },
                        [](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
                          return c->capabilities().generation >= 2 ? Credentials::Token
                                                                   : Credentials::Password;
                        },
                        [](const auto&) { return Credentials::Password; },
                    },
                    kind_);
}

// Delivers rows in one of two ways. With a null lines pointer they come back inside the result;
// otherwise they are written to *lines and the returned result is meant to carry the rest. Only
// the unified and IoTDB clients take the wanted row form or the line target themselves.
models::QueryResult DatabaseClient::execute_client_query(const std::string& statement,
                                                         const std::optional<std::string>& database,
                                                         std::optional<utils::Deadline> deadline,
                                                         models::RowForm rows,
                                                         models::AnswerLines* lines) const {
  // Adapts clients that return only a whole result. The lines must be written before the result is
  // moved into without_rows, which takes the rows away.
  const auto sent = [lines](models::QueryResult result) {
    if (!lines) return result;
    models::write_result_lines(result.results, *lines);
    return models::without_rows(std::move(result));
  };
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InfluxDB1xClient>& c) {
            return sent(c->execute_influxql_v1(statement, database, deadline));
          },
          [&](const std::shared_ptr<InfluxDB2xClient>& c) {
            // The 2.x call takes no database, so the one given by the caller has no effect for
            // this kind.
            return sent(c->execute_query_v2(statement, deadline));
          },
          [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
            return c->query(statement, database, deadline, rows, lines);
          },
          [&](const std::shared_ptr<IoTDBSlot>& s) {
            // The lock is held until the query returns, so statements on one slot run one after
            // another and other calls on it wait. The deadline is not handed on in this case.
            utils::LockGuard lock(s->mutex);
            if (lines) return iotdb_of(*s).run_iotdb_query_into(statement, *lines);
            return iotdb_of(*s).run_iotdb_query_in_form(statement, rows);
          },
          [&](const std::shared_ptr<S3DatabaseClient>& c) { return sent(object_store_query(*c)); },
      },
      kind_);
}

std::vector<std::string> DatabaseClient::list_client_databases(
    std::optional<utils::Deadline> deadline) const {
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<InfluxDB1xClient>& c) {
                          return c->list_databases_v1(deadline);
                        },
                        [&](const std::shared_ptr<InfluxDB2xClient>& c) {
                          return list_databases_2x(*c, deadline);
                        },
                        [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
                          return c->driver_list_databases(deadline);
                        },
                        [](const std::shared_ptr<IoTDBSlot>& s) {
                          utils::LockGuard lock(s->mutex);
                          // IoTDB has storage groups where InfluxDB has databases, so their names
                          // fill the list.
                          return iotdb_of(*s).list_iotdb_storage_groups();
                        },
                        [](const std::shared_ptr<S3DatabaseClient>& c) {
                          std::vector<std::string> names;
                          for (S3BucketInfo& bucket : c->list_s3_buckets())
                            names.push_back(std::move(bucket.name));
                          return names;
                        },
                    },
                    kind_);
}

std::vector<std::string> DatabaseClient::list_client_measurements(
    const std::string& database) const {
  // The argument means a database for the InfluxDB clients and a storage group for IoTDB, where
  // the devices stand in for measurements.
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<InfluxDB1xClient>& c) {
                          return c->list_measurements_v1(database);
                        },
                        [&](const std::shared_ptr<InfluxDB2xClient>& c) {
                          return c->list_measurements_flux(database);
                        },
                        [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
                          return c->driver_list_measurements(database);
                        },
                        [&](const std::shared_ptr<IoTDBSlot>& s) {
                          utils::LockGuard lock(s->mutex);
                          return iotdb_of(*s).list_iotdb_devices(database);
                        },
                        [](const std::shared_ptr<S3DatabaseClient>&) -> std::vector<std::string> {
                          // A lambda that only throws would be deduced as returning void, while
                          // std::visit needs one result type for its cases; hence the written
                          // return type.
                          throw ClientError("此操作暂不支持对象存储");
                        },
                    },
                    kind_);
}

void DatabaseClient::write_client_line_protocol(const std::string& database,
                                                const std::string& lines,
                                                std::optional<utils::Deadline> deadline) const {
  // Only the 1.x and unified clients send anything. The other cases throw at once, so a caller
  // that sees their error knows that nothing was written.
  std::visit(
      Overloaded{
          [&](const std::shared_ptr<InfluxDB1xClient>& c) { c->write(database, lines, deadline); },
          [](const std::shared_ptr<InfluxDB2xClient>&) {
            throw ClientError("InfluxDB 2.x/3.x 行协议写入暂未实现");
          },
          [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
            c->write(database, lines, deadline);
          },
          [](const std::shared_ptr<IoTDBSlot>&) {
            throw ClientError("IoTDB 多协议客户端暂不支持行协议写入");
          },
          [](const std::shared_ptr<S3DatabaseClient>&) {
            throw ClientError("此操作暂不支持对象存储");
          },
      },
      kind_);
}

std::vector<models::RetentionPolicy> DatabaseClient::list_client_retention_policies(
    const std::string& database) const {
  using Policies = std::vector<models::RetentionPolicy>;
  // An empty list means that the kind has no policies to show, as for the plain 2.x client and
  // IoTDB. An object store throws instead, so callers cannot treat the two alike.
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<InfluxDB1xClient>& c) {
                          return c->list_retention_policies_v1(database);
                        },
                        [](const std::shared_ptr<InfluxDB2xClient>&) { return Policies{}; },
                        [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
                          return c->list_retention_policies(database);
                        },
                        [](const std::shared_ptr<IoTDBSlot>&) { return Policies{}; },
                        [](const std::shared_ptr<S3DatabaseClient>&) -> Policies {
                          throw ClientError("S3客户端不支持保留策略");
                        },
                    },
                    kind_);
}

std::optional<models::ConnectionConfig> DatabaseClient::get_config() const {
  using Config = std::optional<models::ConnectionConfig>;
  // Nothing is returned for an object store alone. An IoTDB slot without a client throws instead,
  // so a caller has to be ready for both outcomes.
  return std::visit(
      Overloaded{
          [](const std::shared_ptr<IoTDBSlot>& s) -> Config {
            utils::LockGuard lock(s->mutex);
            return iotdb_of(*s).config();
          },
          [](const std::shared_ptr<S3DatabaseClient>&) -> Config { return std::nullopt; },
          [](const auto& c) -> Config { return c->config(); },
      },
      kind_);
}

// The result is a latency in milliseconds for each kind, and a failed test is an exception. For
// IoTDB the test holds the slot's lock, so it waits for a running query and delays the next one.
std::uint64_t DatabaseClient::test_client_connection() const {
  return std::visit(Overloaded{
                        [](const std::shared_ptr<InfluxDB1xClient>& c) { return test_v1(*c); },
                        [](const std::shared_ptr<InfluxDB2xClient>& c) { return test_2x(*c); },
                        [](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
                          QLOG_DEBUG("测试 InfluxDB 连接");
                          return c->test_connection();
                        },
                        [](const std::shared_ptr<IoTDBSlot>& s) {
                          utils::LockGuard lock(s->mutex);
                          return iotdb_of(*s).test_iotdb_connection();
                        },
                        [](const std::shared_ptr<S3DatabaseClient>& c) {
                          // The time is measured here around the call, whereas the other clients'
                          // tests supply their own figure.
                          const auto start = Clock::now();
                          c->test_s3_connection();
                          return time::elapsed_ms(start);
                        },
                    },
                    kind_);
}

// ---- what a caller may ask of the kind ------------------------------------------------------

bool DatabaseClient::speaks_influxql_v1() const {
  // The plain client qualifies by its type. A unified one can speak several generations and has to
  // be asked, and the other kinds give a null pointer and so false.
  if (as<InfluxDB1xClient>()) return true;
  const auto unified = as<UnifiedInfluxDBClient>();
  return unified && unified->speaks_generation(1);
}

std::optional<InfluxQLEndpoint> DatabaseClient::influxql_v1_endpoint() const {
  // A plain client lends the HTTP client it already has. For a unified one a new HTTP client is
  // built on each call, so the endpoint is worth keeping if several requests follow. This agrees
  // with speaks_influxql_v1: an endpoint exists exactly when that returns true.
  if (auto v1 = as<InfluxDB1xClient>()) return InfluxQLEndpoint{v1->config(), v1->http_client()};
  if (auto unified = as<UnifiedInfluxDBClient>(); unified && unified->speaks_generation(1))
    return InfluxQLEndpoint{unified->config(),
                            influxdb::build_v1_driver_http_client(unified->config())};
  return std::nullopt;
}

std::optional<InfluxDB2Api> DatabaseClient::influxdb2_api() const {
  // The result holds a bare pointer to the configuration and does not keep the client alive. It
  // must not be used after this DatabaseClient has let go of that client. The flag tells a unified
  // client from a plain one; a unified client of any generation is accepted here, so the
  // generation is the caller's to check.
  if (auto v2 = as<InfluxDB2xClient>()) return InfluxDB2Api{&v2->config(), false};
  if (auto unified = as<UnifiedInfluxDBClient>()) return InfluxDB2Api{&unified->config(), true};
  return std::nullopt;
}

bool DatabaseClient::lists_keys_by_sql() const {
  const auto unified = as<UnifiedInfluxDBClient>();
  return unified && unified->speaks_generation(3);
}

std::vector<std::string> DatabaseClient::list_sql_field_keys(const std::string& database,
                                                             const std::string& measurement) const {
  // Does not check the generation, which is the job of lists_keys_by_sql. For kinds other than the
  // unified client the list is empty and no error is raised, so an empty answer does not prove
  // that the measurement has no fields.
  std::vector<std::string> names;
  if (auto unified = as<UnifiedInfluxDBClient>())
    for (auto& field : unified->driver_field_keys(database, measurement))
      names.push_back(std::move(field.name));
  return names;
}

std::vector<std::string> DatabaseClient::list_sql_tag_keys(const std::string& database,
                                                           const std::string& measurement) const {
  // Follows the same rule as the field keys: a kind without a unified client gives an empty list,
  // not an error.
  std::vector<std::string> names;
  if (auto unified = as<UnifiedInfluxDBClient>())
    for (auto& tag : unified->driver_tag_keys(database, measurement))
      names.push_back(std::move(tag.name));
  return names;
}

// ---- listings and structure ---------------------------------------------------------------

std::vector<std::string> DatabaseClient::list_client_devices(
    const std::string& storage_group) const {
  // Lists the level below a database, whatever that is for the kind: measurements for 1.x and the
  // unified client, buckets for the plain 2.x client, devices for IoTDB and top-level folders for
  // an object store.
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InfluxDB1xClient>& c) {
            return c->list_measurements_v1(storage_group);
          },
          [&](const std::shared_ptr<InfluxDB2xClient>& c) {
            return c->list_buckets_v2(storage_group);
          },
          [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
            return c->driver_list_measurements(storage_group);
          },
          [&](const std::shared_ptr<IoTDBSlot>& s) {
            utils::LockGuard lock(s->mutex);
            return iotdb_of(*s).list_iotdb_devices(storage_group);
          },
          [&](const std::shared_ptr<S3DatabaseClient>& c) {
            // A given name goes first and the default bucket fills in only for an empty one; with
            // neither, the call fails before a request is sent.
            std::string bucket = storage_group;
            if (bucket.empty() && c->default_bucket()) bucket = *c->default_bucket();
            if (bucket.empty()) throw ClientError("未指定存储桶");
            // With "/" as the delimiter, S3 folds keys into common prefixes: "a/1", "a/2" and "b"
            // give the single prefix "a/". Objects lying directly in the bucket, like "b", are
            // therefore left out of the list.
            return c->list_s3_objects(bucket, std::nullopt, std::string("/"), std::nullopt, 1000)
                .common_prefixes;
          },
      },
      kind_);
}

std::vector<std::string> DatabaseClient::list_client_timeseries(
    const std::string& storage_group, const std::string& device,
    const std::string& iotdb_path) const {
  using Names = std::vector<std::string>;
  // The kinds read different arguments. The InfluxDB clients take the first two as database and
  // measurement and return field names, while IoTDB uses the full path alone. A caller that does
  // not know the kind must fill in all three.
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<InfluxDB1xClient>& c) {
                          Names out;
                          for (models::FieldInfo& f : c->list_field_keys_v1(storage_group, device))
                            out.push_back(std::move(f.name));
                          return out;
                        },
                        [&](const std::shared_ptr<InfluxDB2xClient>& c) {
                          return c->list_field_keys_flux(storage_group, device);
                        },
                        [&](const std::shared_ptr<UnifiedInfluxDBClient>& c) {
                          Names out;
                          for (auto& f : c->describe_measurement(storage_group, device).fields)
                            out.push_back(std::move(f.name));
                          return out;
                        },
                        [&](const std::shared_ptr<IoTDBSlot>& s) {
                          utils::LockGuard lock(s->mutex);
                          return iotdb_of(*s).list_iotdb_device_timeseries(iotdb_path);
                        },
                        [](const std::shared_ptr<S3DatabaseClient>&) { return Names{}; },
                    },
                    kind_);
}

TableKeys DatabaseClient::describe_client_table(const std::string& database,
                                                const std::string& measurement) const {
  // Stays empty for the plain 2.x client and for IoTDB, which reach the last line without an
  // error. Callers have to get the structure of those two in another way.
  TableKeys keys;
  if (auto v1 = as<InfluxDB1xClient>()) {
    QLOG_DEBUG("获取表 '{}' 在数据库 '{}' 的结构信息", measurement, database);
    std::string fields_body;
    std::string tags_body;
    // Each query has its own handler, so the error tells whether the fields or the tags failed.
    // Both answers are fetched before either is parsed, and a failure of the second request
    // discards the first.
    try {
      fields_body = v1->query_client()
                        .send(fmt::format("SHOW FIELD KEYS ON {} FROM {}",
                                          influxdb::quote_identifier(database),
                                          influxdb::quote_identifier(measurement)))
                        .body;
    } catch (const InfluxQueryError& e) {
      throw field_info_error(e);
    }
    try {
      tags_body =
          v1->query_client()
              .send(fmt::format("SHOW TAG KEYS ON {} FROM {}", influxdb::quote_identifier(database),
                                influxdb::quote_identifier(measurement)))
              .body;
    } catch (const InfluxQueryError& e) {
      throw tag_info_error(e);
    }
    auto fields = parse_field_keys_response(std::move(fields_body));
    auto tags = parse_tag_keys_response(std::move(tags_body));
    // These tags get no values, because SHOW TAG KEYS returns names only; the unified client's
    // description below does bring them.
    for (auto& name : tags) keys.tags.push_back({std::move(name), {}, 0});
    // A field whose type could not be told is shown as a string, so a name without a type still
    // appears in the structure. The unified branch uses the same default.
    for (auto& [name, type] : fields)
      keys.fields.push_back({std::move(name), type.value_or(models::FieldType::String), {}});
    return keys;
  }
  if (auto unified = as<UnifiedInfluxDBClient>()) {
    // One call brings tags and fields together, so there is no separate error for each half as
    // there is above.
    auto described = unified->describe_measurement(database, measurement);
    for (auto& tag : described.tags)
      keys.tags.push_back({std::move(tag.name), std::move(tag.values), 0});
    for (auto& field : described.fields)
      keys.fields.push_back(
          {std::move(field.name), field.field_type.value_or(models::FieldType::String), {}});
    return keys;
  }
  if (as<S3DatabaseClient>()) throw ClientRefusal("S3客户端不支持获取表结构");
  return keys;
}

// Serves creation and removal alike: the change carries the verb and the texts for logs and
// refusals, and the kind decides how it is carried out. Only IoTDB uses the ready-made statement;
// the InfluxDB clients work from the name.
void DatabaseClient::change_client_database(const std::string& name, const DatabaseChange& change,
                                            const std::string& iotdb_statement) const {
  if (auto v1 = as<InfluxDB1xClient>()) {
    // The format comes from the change at run time, so the compiler cannot check it. Each of these
    // texts has to fit the single argument passed, or fmt reports a format error while running.
    QLOG_DEBUG(fmt::runtime(change.client_log), name);
    // The verb "CREATE" gives CREATE DATABASE followed by the quoted name. Quoting is needed
    // because a name may hold characters that would otherwise end the identifier or change the
    // statement.
    const std::string statement =
        fmt::format("{} DATABASE {}", change.verb, influxdb::quote_identifier(name));
    try {
      v1->query_client().send(statement);
    } catch (const std::exception& e) {
      // The refusal carries only the text: nothing is nested, so the kind of the underlying
      // failure cannot be recovered from it. The same text goes to the log and to the caller.
      std::string text = fmt::format(fmt::runtime(change.failure), e.what());
      QLOG_ERROR("{}", text);
      throw ClientRefusal(text);
    }
    QLOG_INFO(fmt::runtime(change.done_log), name);
    return;
  }
  if (as<InfluxDB2xClient>()) throw ClientRefusal(std::string(change.v2_refusal));
  if (auto unified = as<UnifiedInfluxDBClient>()) {
    // Logged under the unified client's target instead of this one's, so the line appears next to
    // that client's own messages.
    QV_LOG_AS(log_modules::kUnifiedClient, Debug, fmt::runtime(change.client_log), name);
    // Any verb other than exactly "CREATE" takes the branch that drops the database, so a further
    // kind of change needs its own case here first.
    if (change.verb == "CREATE")
      unified->create_database(name);
    else
      unified->drop_database(name);
    return;
  }
  if (auto slot = as<IoTDBSlot>()) {
    utils::LockGuard lock(slot->mutex);
    // Tests the client itself instead of calling iotdb_of, because the refusal has to use the
    // wording that belongs to this change. The lock must already be held for the test, or the
    // client could vanish before the statement runs.
    if (!slot->client) throw ClientRefusal(std::string(change.iotdb_unconnected));
    slot->client->run_iotdb_query(iotdb_statement);
    return;
  }
  // The four other kinds have returned or thrown by now, so only an object store gets here.
  throw ClientRefusal(std::string(change.s3_refusal));
}

}  // namespace quorvanta::database
