/*
 * Builds database clients, keeps them by connection id beside a status for each, tests them and
 * turns failures into short messages. A build asks the unified factory first and can fall back to
 * a plain InfluxDB client. Storing and removing touch the client map first and the status map
 * second, each under its own lock, released before the other is taken. A test takes a shared
 * handle out of the map and talks to the server with no lock held, so a status update may find its
 * entry already gone.
 */
#include "database/connection.hpp"

#include <cctype>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "utils/cancellation.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::database::connection");

namespace quorvanta::database {

namespace {

// The plain InfluxDB client chosen from the configuration when the factory fails.
DatabaseClientHandle build_plain_client(const models::ConnectionConfig& config) {
  // Both builders are lambdas so that only the chosen client gets constructed.
  auto v1 = [&] {
    return std::make_shared<const DatabaseClient>(
        std::make_shared<InfluxDB1xClient>(create_influxdb_client(config)));
  };
  auto v2 = [&] {
    return std::make_shared<const DatabaseClient>(
        std::make_shared<InfluxDB2xClient>(create_influxdb2x_client(config)));
  };
  // Only InfluxDB goes on from here. The errors thrown for other kinds end up in the log, since
  // build_connection_client answers with the factory's reason instead.
  switch (config.db_type) {
    case models::DbType::InfluxDB:
      break;
    case models::DbType::IoTDB:
      throw ClientError("IoTDB客户端创建需要使用异步方法 create_unified_client");
    case models::DbType::ObjectStorage:
      throw ClientError("对象存储客户端创建需要使用异步方法 create_unified_client");
    default:
      throw ClientError(
          fmt::format("不支持的数据库类型: {}", models::db_type_display_name(config.db_type)));
  }
  const std::string version = config.version.value_or("");
  // A version naming major 1, 2 or 3 outranks v2_config: "1.8" gives the 1.x client even when
  // v2_config is set. With no number, or another such as 4, v2_config decides below.
  switch (influx_major_version(version)) {
    case 1:
      QLOG_INFO("根据版本配置创建 InfluxDB 1.x 客户端: {}", version);
      return v1();
    case 2:
    case 3:
      QLOG_INFO("根据版本配置创建 InfluxDB 2.x/3.x 客户端: {}", version);
      return v2();
    default:
      break;
  }
  if (!config.v2_config) {
    QLOG_INFO("使用默认 InfluxDB 1.x 客户端");
    return v1();
  }
  QLOG_INFO("检测到 v2_config，创建 InfluxDB 2.x/3.x 客户端");
  return v2();
}

std::string first_line(const std::string& text) {
  auto pos = text.find('\n');
  return pos == std::string::npos ? text : text.substr(0, pos);
}

models::ConnectionTestResult failed_result(std::string error) {
  models::ConnectionTestResult r;
  r.success = false;
  r.error = std::move(error);
  return r;
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
  for (const std::string_view ending : endings)
    if (text.ends_with(ending)) return true;
  return false;
}

// Works on plain char values; std::isdigit would be undefined for the negative ones that bytes of
// Chinese text can have where char is signed.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the text reports the HTTP status as clients and servers write it: in parentheses
// ("(401)", "(401 Unauthorized)"), after "HTTP" ("HTTP 401", "HTTP/1.1 401") or after a word
// naming a status ("status 401", "状态码: 401"). Other digits, a port or an address among them
// (127.0.0.1:4010, 10.0.0.1:5030), state no status.
bool states_status(std::string_view text, std::string_view code) {
  for (std::size_t pos = text.find(code); pos != std::string_view::npos;
       pos = text.find(code, pos + 1)) {
    const std::string_view after = text.substr(pos + code.size());
    // A digit right after, or a dot or colon with a digit behind it, makes the match part of a
    // longer number or an address. A full stop ending a sentence, as in "HTTP 503.", does not
    // disqualify it.
    if (!after.empty() && (is_digit(after[0]) || ((after[0] == '.' || after[0] == ':') &&
                                                  after.size() > 1 && is_digit(after[1]))))
      continue;
    std::string_view before = text.substr(0, pos);
    const auto drop_blanks = [&] {
      while (before.ends_with(' ')) before.remove_suffix(1);
    };
    drop_blanks();
    if (before.ends_with('(')) return true;
    // Takes off one colon, ASCII or full-width; the latter spans several bytes, so its own length
    // is removed.
    if (before.ends_with(':')) {
      before.remove_suffix(1);
    } else if (before.ends_with("：")) {
      before.remove_suffix(std::string_view("：").size());
    }
    // Blanks may also stand before the colon: "status : 401" is down to "status" only after this
    // second pass.
    drop_blanks();
    if (ends_with_any(before, {"HTTP", "status", "Status", "状态码"})) return true;
    // "HTTP/1.1", "HTTP/2"
    while (!before.empty() && (is_digit(before.back()) || before.back() == '.'))
      before.remove_suffix(1);
    // The loop above has cut the protocol version, so "HTTP/1.1 401" leaves "HTTP/" here.
    // Requiring the slash keeps a bare number before the code from counting.
    if (before.ends_with("HTTP/")) return true;
  }
  return false;
}

}  // namespace

int influx_major_version(std::string_view version) {
  // The 0 for a text without a major number matches no generation, which sends build_plain_client
  // to its v2_config check.
  return static_cast<int>(influxdb::version_major(version).value_or(0));
}

DatabaseClientHandle build_connection_client(const models::ConnectionConfig& config) {
  QLOG_INFO("使用统一客户端创建连接: {}", config.name);
  // However many probes it takes, finding the server ends within the connection's limits.
  const std::uint64_t seconds = config.connection_timeout + config.query_timeout;
  // Two zero timeouts leave the deadline empty. Otherwise limits of 10 and 30 seconds give one
  // deadline 40 seconds from now, on the steady clock, so that changes to the system time don't
  // move it.
  std::optional<utils::Deadline> deadline;
  if (seconds > 0) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Outlives the handler below, because the reason is needed again if the fallback fails too.
  std::string factory_failure;
  try {
    return create_unified_client(config, deadline);
  } catch (const ServerSilentError& e) {
    // A plain client would only wait for the same silence again.
    QLOG_WARN("创建数据库客户端失败: {}", e.what());
    // Nesting keeps the caught error reachable behind the new one. A throw from this handler
    // leaves the function, so the general handler below doesn't see it and no fallback is tried.
    std::throw_with_nested(
        ConnectionManagerError(fmt::format("创建数据库客户端失败: {}", e.what()), e.what()));
  } catch (const std::exception& e) {
    QLOG_WARN("统一客户端创建失败，回退到旧版本: {}", e.what());
    factory_failure = e.what();
  }
  try {
    return build_plain_client(config);
  } catch (const std::exception& e) {
    QLOG_WARN("创建数据库客户端失败: {}", e.what());
    // The factory's reason is the one to show: the plain clients are only its fallback, and
    // have none for most kinds ("缺少S3配置信息" says more than "needs create_unified_client").
    throw ConnectionManagerError("创建数据库客户端失败", factory_failure);
  }
}

void ConnectionManager::add_connection_client(models::ConnectionConfig config) {
  QLOG_DEBUG("添加连接: {} ({} {}:{})", config.name, models::db_type_display_name(config.db_type),
             config.host, config.port);
  // The client is built before anything is stored: if that throws, the id keeps its former client
  // and status.
  put_connection_client(config.id, build_connection_client(config));
  QLOG_INFO("连接 '{}' 添加成功", config.name);
}

// The new status replaces the old one whole, so error, latency and last connection time of a
// previous client under this id are gone. Between the two blocks a reader can meet the new client
// with the old status.
void ConnectionManager::put_connection_client(const std::string& id, DatabaseClientHandle client) {
  {
    utils::LockGuard lock(clients_mutex_);
    clients_[id] = std::move(client);
  }
  {
    utils::LockGuard lock(statuses_mutex_);
    models::ConnectionStatus status;
    status.id = id;
    statuses_[id] = std::move(status);
  }
}

// The handle is copied under the lock and shares ownership, so a client removed or replaced
// meanwhile lives on until its users let go.
DatabaseClientHandle ConnectionManager::get_connection_client(const std::string& id) const {
  utils::SharedLock lock(clients_mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) throw ClientError(fmt::format("连接 '{}' 不存在", id));
  return it->second;
}

// The answer can be outdated once the lock is released; a later get_connection_client may still
// throw.
bool ConnectionManager::has_connection_client(const std::string& id) const {
  utils::SharedLock lock(clients_mutex_);
  return clients_.count(id) != 0;
}

std::size_t ConnectionManager::client_count() const {
  utils::SharedLock lock(clients_mutex_);
  return clients_.size();
}

void ConnectionManager::remove_connection_client(const std::string& id) {
  QLOG_DEBUG("移除连接: {}", id);
  DatabaseClientHandle dropped;
  {
    utils::LockGuard lock(clients_mutex_);
    if (auto it = clients_.find(id); it != clients_.end()) {
      // Moved out first, so that the erase destroys an empty handle and not the client. An unknown
      // id is no error: both maps are simply left as they are.
      dropped = std::move(it->second);
      clients_.erase(it);
    }
  }
  {
    utils::LockGuard lock(statuses_mutex_);
    statuses_.erase(id);
  }
  // The last share of the client, if this was it, goes with no lock held.
  dropped.reset();
  QLOG_INFO("连接 '{}' 移除成功", id);
}

// `change` runs before the call returns, so it may capture locals by reference. It must not call a
// method that takes the statuses lock, which is already held. For an unknown id it isn't run at
// all.
template <typename Fn>
void ConnectionManager::update_status(const std::string& id, Fn&& change) {
  utils::LockGuard lock(statuses_mutex_);
  auto it = statuses_.find(id);
  if (it == statuses_.end()) {
    QLOG_WARN("尝试更新不存在的连接状态: {}", id);
    return;
  }
  change(it->second);
}

models::ConnectionTestResult ConnectionManager::test_registered_connection(const std::string& id) {
  QLOG_DEBUG("测试连接: {}", id);
  std::optional<models::ConnectionStatus> before;
  // Copying the old status and marking the new one happen under one lock, so no other update can
  // slip in between.
  update_status(id, [&](models::ConnectionStatus& s) {
    before = s;
    s.status = models::ConnectionState::Connecting;
    s.error.reset();
  });
  // Stands outside the try: an id without a client throws to the caller instead of becoming a
  // failed result.
  DatabaseClientHandle client = get_connection_client(id);
  try {
    const std::uint64_t latency = client->test_client_connection();
    update_status(id, [&](models::ConnectionStatus& s) {
      s.status = models::ConnectionState::Connected;
      s.last_connected = time::now();
      s.latency = latency;
      s.error.reset();
    });
    QLOG_INFO("连接测试成功: {} ({}ms)", id, latency);
    models::ConnectionTestResult r;
    r.success = true;
    r.latency = latency;
    return r;
  } catch (const std::exception& e) {
    // A test stopped because its caller went away (a page that reloaded, say) found nothing
    // wrong with the connection: it keeps the status it had.
    if (utils::cancellation_requested()) {
      // Puts back just the two fields the start of the test changed; latency and last connection
      // time weren't touched. A connection that was Connected returns to that instead of staying
      // at Connecting.
      update_status(id, [&](models::ConnectionStatus& s) {
        if (!before) return;
        s.status = before->status;
        s.error = before->error;
      });
      QLOG_DEBUG("连接测试已停止: {}", id);
      return failed_result(utils::kStoppedText);
    }
    // The full text goes to the log, the short message to the status and the result.
    const std::string text = e.what();
    std::string message = classify_test_failure(e, client->credentials());
    update_status(id, [&](models::ConnectionStatus& s) {
      s.status = models::ConnectionState::Error;
      // Copied, not moved, as the result still needs the message. Latency and connection time of
      // the last success stay.
      s.error = message;
    });
    QLOG_ERROR("连接测试失败: {} - {}", id, text);
    return failed_result(std::move(message));
  }
}

models::ConnectionTestResult ConnectionManager::test_connection_config(
    const models::ConnectionConfig& config) {
  QLOG_DEBUG("测试新连接: {}", config.name);
  DatabaseClientHandle client;
  try {
    client = build_connection_client(config);
  } catch (const ConnectionManagerError& e) {
    // the factory's own reason, not the context around it
    std::string message =
        fmt::format("创建客户端失败: {}", e.cause().empty() ? std::string(e.what()) : e.cause());
    QLOG_ERROR("{}", message);
    return failed_result(std::move(message));
  } catch (const std::exception& e) {
    std::string message = fmt::format("创建客户端失败: {}", e.what());
    QLOG_ERROR("{}", message);
    return failed_result(std::move(message));
  }
  try {
    const std::uint64_t latency = client->test_client_connection();
    QLOG_INFO("新连接测试成功: {} ({}ms)", config.name, latency);
    models::ConnectionTestResult r;
    r.success = true;
    r.latency = latency;
    return r;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    QLOG_ERROR("新连接测试失败: {} - {}", config.name, text);
    // The client exists here, since both build failures have returned above. Its credentials
    // decide whether a refusal speaks of a token or of a password.
    return failed_result(classify_test_failure(e, client->credentials()));
  }
}

std::map<std::string, models::ConnectionTestResult>
ConnectionManager::check_all_connections_health() {
  QLOG_DEBUG("执行所有连接的健康检查");
  // Ids are copied so that the tests run without the lock. A connection added meanwhile is left
  // out of this round; one removed meanwhile yields a failed result.
  std::vector<std::string> ids;
  {
    utils::SharedLock lock(clients_mutex_);
    ids.reserve(clients_.size());
    for (const auto& [id, client] : clients_) ids.push_back(id);
  }
  std::map<std::string, models::ConnectionTestResult> results;
  for (const auto& id : ids) {
    try {
      auto result = test_registered_connection(id);
      // The test has recorded the outcome in the status already.
      results[id] = std::move(result);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      QLOG_ERROR("健康检查失败: {} - {}", id, text);
      {
        utils::LockGuard lock(statuses_mutex_);
        // Looks the entry up instead of using operator[], which would bring back a status for a
        // connection just removed.
        if (auto it = statuses_.find(id); it != statuses_.end()) {
          it->second.status = models::ConnectionState::Error;
          it->second.error = text;
        }
      }
      results[id] = failed_result(text);
    }
  }
  QLOG_INFO("健康检查完成，检查了 {} 个连接", results.size());
  return results;
}

std::unordered_map<std::string, models::ConnectionStatus>
ConnectionManager::collect_connection_statuses() const {
  utils::SharedLock lock(statuses_mutex_);
  // The copy is made before the lock is released, so the caller gets a snapshot that later updates
  // don't change.
  return statuses_;
}

std::optional<models::ConnectionStatus> ConnectionManager::lookup_connection_status(
    const std::string& id) const {
  utils::SharedLock lock(statuses_mutex_);
  auto it = statuses_.find(id);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::string classify_test_failure(const std::exception& error, Credentials credentials) {
  using Kind = utils::HttpError::Kind;
  if (const std::optional<Kind> kind = utils::transport_failure_kind(error)) {
    switch (*kind) {
      case Kind::Timeout:
        return "连接超时，请检查网络连接或增加超时时间";
      case Kind::Refused:
        return "连接被拒绝，请检查服务器地址和端口";
      case Kind::Unreachable:
        return "服务器不可达，请检查网络连接";
      case Kind::Resolve:
        return "无法解析服务器地址，请检查主机名";
      case Kind::Tls:
        return "TLS/SSL 连接失败，请检查证书和 SSL 设置";
      // These kinds have no message of their own; the error text decides below.
      case Kind::Connect:
      case Kind::Proxy:
      case Kind::TooLarge:
      case Kind::Other:
        break;
    }
  }
  // Later lines are cut, so words in them can't match a rule, and a text no rule fits stays short.
  return classify_connection_error(first_line(error.what()), credentials);
}

std::string classify_connection_error(const std::string& error, Credentials credentials) {
  // The statuses count where the text states them; the other texts anywhere.
  struct Rule {
    std::string_view status, a, b, message;
  };
  const std::string_view refused = credentials == Credentials::Token
                                       ? "认证失败，请检查 API Token"
                                       : "认证失败，请检查用户名和密码";
  // The first matching rule wins, so order matters: "HTTP 503: upstream timeout" is reported as
  // service unavailable, not as a timeout.
  const Rule rules[] = {
      {"503", "Service Unavailable", "", "服务不可用 (503)，请检查数据库服务是否正常运行"},
      {"401", "Unauthorized", "", refused},
      {"", "timeout", "超时", "连接超时，请检查网络连接或增加超时时间"},
      {"", "refused", "拒绝", "连接被拒绝，请检查服务器地址和端口"},
      {"", "unreachable", "不可达", "服务器不可达，请检查网络连接"},
  };
  // Without the check for empty parts, find would succeed at position 0 and the first rule would
  // claim every error.
  const auto holds = [&](std::string_view part) {
    return !part.empty() && error.find(part) != std::string::npos;
  };
  for (const auto& rule : rules)
    if ((!rule.status.empty() && states_status(error, rule.status)) || holds(rule.a) ||
        holds(rule.b))
      return std::string(rule.message);
  return error;
}

}  // namespace quorvanta::database
