/*
 * Finds out which InfluxDB generation a server speaks by sending small HTTP requests, and on
 * clear-text connections a raw HTTP/2 handshake, and judging the answers. A probe_influxdb_*
 * function returns a capability record carrying the version, or throws, so a caller can try one
 * after another. The probes share a ProbeBudget: its deadline bounds their requests, and the first
 * time-out marks the server silent, after which later probes send nothing. check_influxdb_health
 * stands apart: it takes a known generation, uses no budget and builds its own client.
 */
#include "database/influxdb/detector.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"
#include "utils/tcp.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::database::influxdb::detector");

namespace quorvanta::database::influxdb {
namespace {

using namespace std::chrono_literals;

// Passes tab and printable ASCII, so a text that passes is also valid UTF-8. An empty text passes
// too; answered_version tests for that itself.
bool header_text_is_visible(std::string_view value) {
  for (const unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::optional<boost::json::value> try_parse(std::string_view body) {
  try {
    return json::parse_value(body);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

utils::HttpRequest get_request(std::string url, std::optional<std::string> authorization) {
  utils::HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  if (authorization) r.headers.emplace_back("Authorization", std::move(*authorization));
  return r;
}

// A server that has let one probe time out would let every later one time out too.
bool skipped_for_silence(const ProbeBudget* budget, std::string_view url) {
  // Without a budget the probes are independent and none is skipped.
  if (budget == nullptr || !budget->silent) return false;
  QLOG_DEBUG("服务器没有应答，跳过探测: {}", url);
  return true;
}

void note_failure(ProbeBudget* budget, const utils::HttpError& e) {
  if (budget != nullptr && e.kind() == utils::HttpError::Kind::Timeout && !budget->silent) {
    budget->silent = true;
    // std::current_exception() needs an exception being handled, so this must be called from
    // inside a catch block, as send_probe does. The first time-out is kept; later ones do not
    // replace it.
    budget->silence = std::current_exception();
  }
}

utils::HttpResponse send_probe(const utils::HttpClient& client, utils::HttpRequest request,
                               ProbeBudget* budget) {
  if (budget != nullptr) request.deadline = budget->deadline;
  try {
    return client.send(request);
  } catch (const utils::HttpError& e) {
    note_failure(budget, e);
    // Rethrows the same exception: try_get turns it into "nothing", while the 1.x probe lets it
    // reach its caller.
    throw;
  }
}

std::optional<utils::HttpResponse> try_get(const utils::HttpClient& client, std::string url,
                                           std::optional<std::string> authorization,
                                           ProbeBudget* budget) {
  // Must come before the url is moved into the request. A skipped probe and a failed one look the
  // same to the caller, which then goes on to its next route.
  if (skipped_for_silence(budget, url)) return std::nullopt;
  try {
    return send_probe(client, get_request(std::move(url), std::move(authorization)), budget);
  } catch (const utils::HttpError& e) {
    QLOG_DEBUG("探测请求失败: {}", e.what());
    return std::nullopt;
  }
}

// The limit, never past the budget's deadline.
std::chrono::milliseconds within_budget(std::chrono::milliseconds limit,
                                        const ProbeBudget* budget) {
  if (budget == nullptr || !budget->deadline) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *budget->deadline - std::chrono::steady_clock::now());
  // At least 1 ms, so an expired deadline does not yield a zero or negative limit. With a limit of
  // 5000 ms, a deadline 1200 ms away gives 1200, and one 300 ms past gives 1.
  return std::max(std::chrono::milliseconds(1), std::min(limit, left));
}

// Silent is kept apart from Other because only a time-out says that more probes would wait in
// vain; a refused connection or foreign bytes come back at once.
enum class Http2Answer { Http2, Other, Silent };

Http2Answer http2_answer(std::string_view host, std::uint16_t port,
                         std::chrono::milliseconds limit) {
  // The client connection preface and an empty SETTINGS frame (RFC 9113, 3.4 and 6.5).
  static constexpr char kPreface[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  // Taken before connecting, so that the time spent on opening the connection also counts against
  // the write and the read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    utils::TcpConnection connection = utils::TcpConnection::open(host, port, limit);
    // The length is given explicitly because the SETTINGS frame holds zero bytes, at which a plain
    // C string would end. The array has 34 bytes; without the terminator 33 go out, 24 of preface
    // and 9 of frame.
    connection.write_all(std::string_view(kPreface, sizeof(kPreface) - 1), deadline);
    // The server's preface is a SETTINGS frame on stream 0: length, type 4, flags, stream.
    const std::string head = connection.read_exact(9, deadline);
    // The cast keeps bytes from 0x80 up positive; a signed char would spread its sign bit over the
    // length.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    const std::uint32_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    // The flag test rejects an acknowledgement, since the server must first send its own settings.
    // A setting takes six bytes, hence the remainder test, and 0x7f masks the reserved bit of the
    // stream number. The bytes 00 00 12 04 00 00 00 00 00 pass with length 18; "HTTP/1.1 " fails
    // at byte 3, 'P' (0x50).
    const bool settings = byte(3) == 0x04 && (byte(4) & 0x01) == 0 && length % 6 == 0 &&
                          (byte(5) & 0x7f) == 0 && byte(6) == 0 && byte(7) == 0 && byte(8) == 0;
    if (!settings) QLOG_DEBUG("FlightSQL 连接失败: 服务器不使用 HTTP/2");
    return settings ? Http2Answer::Http2 : Http2Answer::Other;
  } catch (const utils::TcpError& e) {
    QLOG_DEBUG("FlightSQL 连接失败: {}", e.what());
    return e.kind() == utils::TcpError::Kind::Timeout ? Http2Answer::Silent : Http2Answer::Other;
  }
}

// The version of the answer when it is a success naming the generation.
std::optional<std::string> version_of_generation(const std::optional<utils::HttpResponse>& r,
                                                 unsigned generation) {
  if (!r || !r->ok()) return std::nullopt;
  auto version = answered_version(*r);
  // An unreadable version compares unequal to any generation, so it is dropped here as well.
  if (!version || version_major(*version) != generation) return std::nullopt;
  return version;
}

void warn_refused(const std::optional<utils::HttpResponse>& r, std::string_view what) {
  // Logs and nothing more: the probe continues with its next route after a refusal.
  if (r && (r->status == 401 || r->status == 403))
    QLOG_WARN("{} 返回 {}，API Token 可能无效或已加密", what, r->status);
}

// A 3.x server found through its HTTP API: SQL, no InfluxQL; Flight SQL once its port answers.
DriverCapabilities v3_over_http(std::string version) {
  // A copy of the shared constant record, so the changes below stay with this one server.
  DriverCapabilities caps = v3_capabilities();
  caps.version = std::move(version);
  caps.supports_influxql = false;
  caps.supports_flight_sql = false;
  return caps;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  // An IPv6 host needs brackets so that tcp_reachable can find the port: "::1" and 8086 give
  // "[::1]:8086". A host already in brackets is left as it is.
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::optional<unsigned> version_major(std::string_view version) {
  version = text::trim_unicode(version);
  std::size_t i = 0;
  // "v2.7.12" skips the "v", reads 2, stops at "." and gives 2; "12-beta" reads 12, stops at "-"
  // and gives nothing.
  if (i < version.size() && (version[i] == 'v' || version[i] == 'V')) ++i;
  const std::size_t start = i;
  unsigned major = 0;
  while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) {
    // Six digits at most keep the number at 999999 or below, so the multiplication cannot
    // overflow; a seventh digit rejects the text.
    if (i - start >= 6) return std::nullopt;
    major = major * 10 + static_cast<unsigned>(version[i] - '0');
    ++i;
  }
  // Without this, a text with no leading digit, such as an empty one, would count as generation 0.
  if (i == start) return std::nullopt;
  if (i < version.size() && version[i] != '.' && version[i] != 'x' && version[i] != 'X')
    return std::nullopt;
  return major;
}

std::optional<std::string> answered_version(const utils::HttpResponse& response) {
  // The header wins over the body. One that is empty or holds control or non-ASCII bytes is passed
  // over, and the body gets its chance.
  if (auto header = response.header("X-Influxdb-Version");
      header && !header->empty() && header_text_is_visible(*header))
    return header;
  // object and v point into this value, so it must stay alive until the text has been copied out.
  const auto answer = try_parse(response.body);
  const auto* object = answer ? answer->if_object() : nullptr;
  const auto* v = object ? object->if_contains("version") : nullptr;
  if (v != nullptr && v->is_string() && text::is_valid_utf8(v->get_string()))
    return std::string(v->get_string());
  return std::nullopt;
}

bool is_influxdb_ping(const utils::HttpResponse& response) {
  // The version's number is not looked at here, so a 204 may come from any generation. Another
  // success must name major version 3: a 200 with "2.7.1" is not accepted, a 200 with "3.0.1" is.
  if (response.status == 204) {
    const auto header = response.header("X-Influxdb-Version");
    return header && header_text_is_visible(*header);
  }
  if (!response.ok()) return false;
  const auto version = answered_version(response);
  return version && version_major(*version) == 3u;
}

bool is_influxdb_health(const utils::HttpResponse& response) {
  if (!response.ok()) return false;
  const auto answer = try_parse(response.body);
  const auto* object = answer ? answer->if_object() : nullptr;
  if (object == nullptr) return false;
  const auto* name = object->if_contains("name");
  const auto* status = object->if_contains("status");
  // The status need only be text; whether it reports good health is not judged here.
  return name != nullptr && name->is_string() && name->get_string() == "influxdb" &&
         status != nullptr && status->is_string();
}

bool is_influxdb_refusal(const utils::HttpResponse& response) {
  if (response.status != 401 && response.status != 403) return false;
  if (response.header("X-Influxdb-Version")) return true;
  const auto answer = try_parse(response.body);
  const auto* object = answer ? answer->if_object() : nullptr;
  if (object == nullptr) return false;
  // A textual "code" decides alone: with any other code the "error" text is no longer consulted.
  if (const auto* code = object->if_contains("code"); code != nullptr && code->is_string())
    return code->get_string() == "unauthorized" || code->get_string() == "forbidden";
  const auto* error = object->if_contains("error");
  return error != nullptr && error->is_string() &&
         error->get_string() == "the request was not authenticated";
}

DriverCapabilities probe_influxdb_v1(const std::string& base_url, const utils::HttpClient& client,
                                     const models::ConnectionConfig& config, ProbeBudget* budget) {
  QLOG_DEBUG("尝试探测 InfluxDB 1.x");
  utils::HttpRequest request = get_request(base_url + std::string(route::kPing), std::nullopt);
  // send_probe does not look at the silent flag, so it is tested here, and the skip is reported
  // like any other mismatch.
  if (skipped_for_silence(budget, request.url)) throw DriverError("不是 InfluxDB 1.x");
  if (config.username && config.password)
    request.basic_auth.emplace(*config.username, *config.password);
  // Unlike the 2.x and 3.x probes, a transport failure is not swallowed here but leaves as
  // utils::HttpError.
  const utils::HttpResponse response = send_probe(client, request, budget);
  // A 1.x server answers its ping with 204 alone; any web server answers a GET with 200.
  if (response.status != 204) throw DriverError("不是 InfluxDB 1.x");
  const std::optional<std::string> version = response.header("X-Influxdb-Version");
  if (!version || !header_text_is_visible(*version)) throw DriverError("不是 InfluxDB 1.x");
  // 2.x and 3.x answer "/ping" too, with their own version ("v2.7.12", "3.0.1").
  if (const auto major = version_major(*version); major && *major != 1)
    throw DriverError("不是 InfluxDB 1.x");
  QLOG_DEBUG("检测到 InfluxDB 1.x 版本: {}", *version);
  DriverCapabilities caps = v1_capabilities();
  caps.version = *version;
  return caps;
}

DriverCapabilities probe_influxdb_v2(const std::string& base_url, const utils::HttpClient& client,
                                     const models::ConnectionConfig& config, ProbeBudget* budget) {
  // Without a token configuration no request is sent at all.
  if (!config.v2_config) {
    QLOG_DEBUG("未检测到 v2_config，跳过 InfluxDB 2.x 探测");
    throw DriverError("不是 InfluxDB 2.x");
  }
  const std::string authorization = token_authorization(config.v2_config->api_token);
  DriverCapabilities caps = v2_capabilities();
  for (const std::string_view path : {route::kHealth, route::kPing}) {
    const auto r = try_get(client, base_url + std::string(path), authorization, budget);
    // A version alone is no proof: other servers' health answers name their own.
    const bool influx =
        r && (path == route::kHealth ? is_influxdb_health(*r) : is_influxdb_ping(*r));
    // Both tests are needed: a 1.8 server can pass the health test, but its major version is 1.
    // When either fails, the loop moves on to the next route.
    if (auto version = version_of_generation(r, 2); version && influx) {
      caps.version = std::move(*version);
      return caps;
    }
    warn_refused(r, fmt::format("InfluxDB 2.x {}", path));
  }
  throw DriverError("不是 InfluxDB 2.x");
}

DriverCapabilities probe_influxdb_v3(const std::string& base_url, const utils::HttpClient& client,
                                     const models::ConnectionConfig& config, ProbeBudget* budget) {
  // A 3.x server serves Flight SQL (gRPC) on the port of its HTTP API: the address the driver
  // uses. In clear text the port must answer HTTP/2 as gRPC does, so that an HTTP/1 server is
  // not taken for one; over https a TCP connection is all that can be checked here.
  const std::chrono::milliseconds limit = client.timeout().count() > 0 ? client.timeout() : 5000ms;
  const auto flight_sql_answers = [&] {
    QLOG_DEBUG("尝试通过 FlightSQL 探测 InfluxDB 3.x: {}", base_url);
    // The namespace is spelled out because the lambda hides the function of the same name and
    // cannot be named within its own initializer.
    return influxdb::flight_sql_answers(config, limit, budget);
  };
  const auto over_http = [&](std::string version) {
    DriverCapabilities caps = v3_over_http(std::move(version));
    // The HTTP answer has already settled the generation, so a closed Flight SQL port just leaves
    // the flag off.
    if (flight_sql_answers()) {
      QLOG_INFO("FlightSQL 端口可达: {}", base_url);
      caps.supports_flight_sql = true;
    }
    return caps;
  };

  const std::optional<std::string> authorization = v3_authorization(config);
  for (const std::string_view path : {route::kPing, route::kHealth}) {
    const auto r = try_get(client, base_url + std::string(path), authorization, budget);
    // A success naming major version 3 is enough here, and the first such route ends the search.
    if (auto version = version_of_generation(r, 3)) return over_http(std::move(*version));
    warn_refused(r, fmt::format("InfluxDB 3.x {}", path));
  }
  {
    const auto r = try_get(client, api_url(base_url, route::kV3Databases, {{"format", "json"}}),
                           authorization, budget);
    if (r && r->ok()) {
      // Any JSON API may answer an array; the route answers one naming each database.
      const auto answer = try_parse(r->body);
      // An empty array proves nothing, so at least one database must be named. The list is not
      // read for a version; the text "3.x" is used, which version_major reads as 3.
      if (answer && is_v3_database_list(*answer) && !answer->get_array().empty())
        return over_http("3.x");
    }
    warn_refused(r, "InfluxDB 3.x 数据库列表");
  }
  if (flight_sql_answers()) {
    QLOG_INFO("FlightSQL 端口可达，假设为 InfluxDB 3.x");
    // The last resort, when no HTTP route identified the server: the version is assumed, not read.
    // InfluxQL stays enabled as in the constant record, unlike in v3_over_http.
    DriverCapabilities caps = v3_capabilities();
    caps.version = "3.0.0";
    caps.supports_flight_sql = true;
    return caps;
  }
  throw DriverError("不是 InfluxDB 3.x");
}

DriverHealth check_influxdb_health(const models::ConnectionConfig& config,
                                   const DriverCapabilities& capabilities) {
  const std::string base_url = influx_base_url(config);
  std::optional<utils::HttpClient> client;
  try {
    client.emplace(database::build_http_client(config));
  } catch (const utils::HttpError& e) {
    // Failing to build the client is thrown, whereas a failed request further down is returned as
    // an Unhealthy record.
    throw DriverError(e.what());
  }
  utils::HttpRequest request;
  switch (capabilities.generation) {
    case 1:
      request = get_request(base_url + std::string(route::kPing), std::nullopt);
      if (config.username && config.password)
        request.basic_auth.emplace(*config.username, *config.password);
      break;
    case 2:
      request = get_request(base_url + std::string(route::kHealth),
                            config.v2_config ? std::optional<std::string>(
                                                   token_authorization(config.v2_config->api_token))
                                             : std::nullopt);
      break;
    case 3:
      request = get_request(base_url + std::string(route::kPing), v3_authorization(config));
      break;
    default:
      throw DriverError(fmt::format("不支持的版本: {}", capabilities.generation));
  }

  DriverHealth health;
  utils::HttpResponse response;
  try {
    response = client->send(request);
    // Servers that route the 3.x ping under the API prefix only.
    if (capabilities.generation == 3 && response.status == 404) {
      request.url = base_url + std::string(route::kV3Ping);
      response = client->send(request);
    }
  } catch (const utils::HttpError& e) {
    health.status = HealthStatus::Unhealthy;
    health.message = fmt::format("连接失败: {}", e.what());
    return health;
  }
  if (!response.ok()) {
    health.status = HealthStatus::Unhealthy;
    health.message = fmt::format("健康检查失败: {}", utils::http_status_text(response.status));
    return health;
  }
  // These are defaults: a 2.x body that is not a JSON object leaves them standing.
  health.status = HealthStatus::Healthy;
  health.message = fmt::format("InfluxDB {}.x 运行正常", capabilities.generation);
  if (capabilities.generation == 1) {
    if (auto v = response.header("X-Influxdb-Version"); v && text::is_valid_utf8(*v))
      health.version = *v;
    return health;
  }
  if (capabilities.generation == 3) {
    health.version = answered_version(response);
    return health;
  }
  const auto answer = try_parse(response.body);
  if (const auto* object = answer ? answer->if_object() : nullptr) {
    if (const auto* v = object->if_contains("version"); v && v->is_string())
      health.version = std::string(v->get_string());
    // Any text other than "pass" lowers the result to Warning; a missing status leaves it Healthy.
    if (const auto* s = object->if_contains("status");
        s && s->is_string() && s->get_string() != "pass")
      health.status = HealthStatus::Warning;
    if (const auto* m = object->if_contains("message");
        m && m->is_string() && !m->get_string().empty())
      health.message = std::string(m->get_string());
  }
  return health;
}

bool flight_sql_answers(const models::ConnectionConfig& config, std::chrono::milliseconds limit,
                        ProbeBudget* budget) {
  if (skipped_for_silence(budget, "FlightSQL")) return false;
  // Overwrites the parameter, so the time-out message below names the time really allowed.
  limit = within_budget(limit, budget);
  if (config.ssl) return tcp_reachable(host_port(config.host, config.port), limit);
  const Http2Answer answer = http2_answer(config.host, config.port, limit);
  if (answer == Http2Answer::Silent && budget != nullptr && !budget->silent) {
    budget->silent = true;
    // http2_answer has already handled its TcpError, so no exception is in flight to capture. One
    // is made here as an HttpError, the type note_failure stores.
    budget->silence = std::make_exception_ptr(utils::HttpError(
        utils::HttpError::Kind::Timeout, fmt::format("{} 毫秒内没有应答", limit.count())));
  }
  return answer == Http2Answer::Http2;
}

bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    // "[::1]:8086" has its bracket at 4, which gives host "::1" and port "8086"; "[::1]" with no
    // port is refused.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon separates the port, so an IPv6 host must come in brackets, as host_port
    // writes it.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return false;
  unsigned number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  // Must precede the narrowing cast, which would turn 65536 into 0. Five digits at most were let
  // through, so the sum itself cannot overflow.
  if (number > 65535) return false;
  try {
    // Nothing is written: the connection is a temporary, dropped as soon as it has opened.
    utils::TcpConnection::open(host, static_cast<std::uint16_t>(number), limit);
    return true;
  } catch (const utils::TcpError& e) {
    QLOG_DEBUG("FlightSQL 连接失败: {}", e.what());
    return false;
  }
}

bool speaks_http2(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
  // A time-out and a foreign answer both become false; flight_sql_answers is the one that tells
  // them apart.
  return http2_answer(host, port, limit) == Http2Answer::Http2;
}

}  // namespace quorvanta::database::influxdb
