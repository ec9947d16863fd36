#pragma once
// Which InfluxDB generation a server is: the one version parser, the probes of each generation
// over the routes the real servers have, and the health check of a known generation.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "database/influxdb/driver.hpp"
#include "models/connection.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database::influxdb {

// The generation a version text names: an optional "v" or "V" ("v2.7.12" as 2.x servers report
// it), then the leading whole number, followed by nothing, ".", "x" or "X" ("1.8", "2.x", "3").
// Surrounding white space is ignored. Nothing for "12-beta", "latest" or an empty text.
std::optional<unsigned> version_major(std::string_view version);

// The version a server states in a /ping or /health answer: the "X-Influxdb-Version" header,
// else the "version" text of a JSON object body.
std::optional<std::string> answered_version(const utils::HttpResponse& response);

// What tells an InfluxDB server from any web server, which answers every GET with 200:
// its ping, a 204 with "X-Influxdb-Version" (1.x, 2.x) or a success naming a 3.x version;
bool is_influxdb_ping(const utils::HttpResponse& response);
// its "/health", a JSON object named "influxdb" with a status text (2.x, and 1.x from 1.8);
bool is_influxdb_health(const utils::HttpResponse& response);
// and its refusal of a token: a 401 or 403 with "X-Influxdb-Version", or in the server's own
// words ({"code": "unauthorized"} of 2.x, {"error": "the request was not authenticated"} of 3.x).
bool is_influxdb_refusal(const utils::HttpResponse& response);

// What the probes of one detection share: the deadline of the whole connect, and whether the
// server has stayed silent, after which the probes that could only wait again send nothing.
struct ProbeBudget {
  std::optional<utils::Deadline> deadline;
  bool silent = false;
  std::exception_ptr silence;  // the time-out that showed it
};

// InfluxDB 1.x: GET "/ping" (Basic authentication when user name and password are both set);
// a 204 answer whose "X-Influxdb-Version" names no other generation. Throws DriverError
// "不是 InfluxDB 1.x" or utils::HttpError.
DriverCapabilities probe_influxdb_v1(const std::string& base_url, const utils::HttpClient& client,
                                     const models::ConnectionConfig& config,
                                     ProbeBudget* budget = nullptr);
// InfluxDB 2.x: "/health", then "/ping", with the token; an InfluxDB answer of either that
// names a version of generation 2. Throws DriverError "不是 InfluxDB 2.x".
DriverCapabilities probe_influxdb_v2(const std::string& base_url, const utils::HttpClient& client,
                                     const models::ConnectionConfig& config,
                                     ProbeBudget* budget = nullptr);
// InfluxDB 3.x: "/ping", "/health" and the database list with the token when one is configured,
// then Flight SQL at the connection's own host and port (HTTP/2 in clear text; a TCP
// connection over https), which also marks a server found over HTTP as reachable by Flight SQL.
// Throws DriverError "不是 InfluxDB 3.x".
DriverCapabilities probe_influxdb_v3(const std::string& base_url, const utils::HttpClient& client,
                                     const models::ConnectionConfig& config,
                                     ProbeBudget* budget = nullptr);
// The health of a server of the given generation over the connection's own client. Throws
// DriverError when that client cannot be built or the generation is unknown.
DriverHealth check_influxdb_health(const models::ConnectionConfig& config,
                                   const DriverCapabilities& capabilities);

// True when the connection's own address serves Flight SQL as far as can be told within the
// limit: HTTP/2 in clear text, or a TCP connection over https.
bool flight_sql_answers(const models::ConnectionConfig& config, std::chrono::milliseconds limit,
                        ProbeBudget* budget = nullptr);

// True when the server at host and port answers the HTTP/2 connection preface in clear text
// with its own SETTINGS frame within the limit, as a gRPC server does.
bool speaks_http2(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit);
// True when a TCP connection to "host:port" ("[v6]:port" too) opens within the limit.
bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit);

}  // namespace quorvanta::database::influxdb
