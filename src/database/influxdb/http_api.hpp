#pragma once
// The HTTP API of InfluxDB servers as the clients and drivers call it: the routes, URLs with
// percent-encoded parameters, the Authorization header of each generation, the 3.x SQL body and
// the paged lists of 2.x.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "models/connection.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database::influxdb {

namespace route {
inline constexpr std::string_view kHealth = "/health";
inline constexpr std::string_view kPing = "/ping";
inline constexpr std::string_view kV1Query = "/query";
inline constexpr std::string_view kV1Write = "/write";
inline constexpr std::string_view kV2Query = "/api/v2/query";
inline constexpr std::string_view kV2Write = "/api/v2/write";
inline constexpr std::string_view kV2Buckets = "/api/v2/buckets";
inline constexpr std::string_view kV2Orgs = "/api/v2/orgs";
inline constexpr std::string_view kV3QuerySql = "/api/v3/query_sql";
inline constexpr std::string_view kV3Ping = "/api/v3/ping";
inline constexpr std::string_view kV3Databases = "/api/v3/configure/database";
}  // namespace route

using QueryParams = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Every byte but ASCII letters, digits and - . _ ~ as %XX (upper-case hexadecimal).
std::string encode_query_value(std::string_view value);

// "http://host:port" or "https://host:port" by the connection's ssl flag.
std::string influx_base_url(const models::ConnectionConfig& config);

// base + path + "?name=value&..." with every value percent-encoded; no "?" without parameters.
std::string api_url(std::string_view base_url, std::string_view path, QueryParams params = {});

// base + "/query?q=...&db=..." with both values percent-encoded; db only when given.
std::string build_v1_query_url(std::string_view base_url, std::string_view statement,
                               const std::optional<std::string>& database);

// The Authorization values: 2.x takes "Token" on every route, its 1.x-compatible "/query"
// included; 3.x takes "Bearer".
std::string token_authorization(std::string_view token);
std::string bearer_authorization(std::string_view token);
// The 3.x header when a token is configured, nothing otherwise.
std::optional<std::string> v3_authorization(const models::ConnectionConfig& config);

// The JSON body of POST /api/v3/query_sql: {"db", "q", "format"}.
std::string v3_sql_body(std::string_view database, std::string_view statement,
                        std::string_view format = "json");

// The database names of GET /api/v3/configure/database?format=json: an array of row objects,
// each naming its database under "iox::database" (or, failing that, as its first text), or of
// the names themselves.
std::vector<std::string> v3_database_names(const boost::json::value& answer);
// Whether the answer is such a list: an array each of whose entries names a database.
bool is_v3_database_list(const boost::json::value& answer);

// The largest page the 2.x list routes allow.
inline constexpr std::size_t kV2PageLimit = 100;

enum class PagedListOutcome { Complete, Refused, Unreadable };

struct PagedList {
  PagedListOutcome outcome = PagedListOutcome::Complete;
  long status = 0;      // the refusing answer's status
  std::string body;     // and its body
  std::string problem;  // why a page could not be read
  std::vector<boost::json::object> items;
};

// Reads a 2.x list (organisations, buckets) to its end: the first page with limit=100, then
// every links.next while a page is full, at most max_pages pages. get sends one GET to a full
// URL; its exceptions pass through.
PagedList read_all_pages(const std::function<utils::HttpResponse(const std::string& url)>& get,
                         std::string_view base_url, std::string_view path, QueryParams params,
                         std::string_view key, std::size_t max_pages = 10000);

// The name of the organisation with that ID (GET /api/v2/orgs/{id}): a 2.x bucket names its
// organisation only by "orgID". Nothing when the answer does not give it; get's exceptions pass
// through.
std::optional<std::string> organization_name(
    const std::function<utils::HttpResponse(const std::string& url)>& get,
    std::string_view base_url, std::string_view org_id);

// The "name" texts of the objects, in order.
std::vector<std::string> names_of(const std::vector<boost::json::object>& items);

}  // namespace quorvanta::database::influxdb
