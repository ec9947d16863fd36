#pragma once
// The plain InfluxDB 2.x/3.x client of a connection that no driver serves: Flux queries and
// line-protocol writes with token authentication, the version and 3.x probes, organisations
// and buckets. The server probes of the driver layer live in influxdb/detector.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "database/influxdb/detector.hpp"
#include "database/influxdb/driver.hpp"
#include "models/connection.hpp"
#include "models/query_result.hpp"
#include "models/structure.hpp"
#include "models/tree_node.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database {

// A failure of an operation of the plain 2.x/3.x client; what() is the message shown.
class InfluxDB2xError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connection test's server answered, but as no InfluxDB server answers: a web server or
// another service is at the address.
class NotInfluxDBError : public InfluxDB2xError {
 public:
  using InfluxDB2xError::InfluxDB2xError;
};

// What a successful InfluxDB 3.x connection test proved.
enum class V3ConnectionCheck {
  Authenticated,  // a request carrying the API token was answered with success
  Reachable,      // no token is configured: the server answers, nothing more
};

// Immutable after creation; any number of operations may run at once. Each request is sent on
// a client of its own with "Authorization: Token <token>" ("Bearer <token>" on the 3.x routes,
// only when a token is configured); every request is bounded by the
// connection's timeout (60 s when that is 0), a probe with a shorter limit of its own by that,
// and its connecting phase by the connectionTimeout. Operations throw InfluxDB2xError.
class InfluxDB2xClient {
 public:
  const models::ConnectionConfig& config() const { return config_; }
  // "http://host:port" or "https://host:port".
  const std::string& base_url() const { return base_url_; }

  // A line-protocol write or a Flux query, chosen from the text. A deadline aborts the request
  // then.
  models::QueryResult execute_query_v2(
      const std::string& statement, std::optional<utils::Deadline> deadline = std::nullopt) const;
  // Never fails: a failure gives the empty result. Cells are texts.
  models::QueryResult post_flux_query(const std::string& flux) const;
  // Never fail: a failure gives the empty list.
  std::vector<std::string> list_measurements_flux(const std::string& bucket) const;
  std::vector<std::string> list_tag_keys_flux(const std::string& bucket,
                                              const std::string& measurement) const;
  std::vector<std::string> list_field_keys_flux(const std::string& bucket,
                                                const std::string& measurement) const;

  // "InfluxDB-3.x" or "InfluxDB-2.x"; never fails. The configured version, else the version of
  // "/health" (2.x), else that of "/ping" (3.x answers "/health" without one).
  std::string detect_version_v2(std::optional<utils::Deadline> deadline = std::nullopt) const;
  // The server's database list (GET /api/v3/configure/database); when that is refused, a
  // server whose "/health" answers is taken to hold "default".
  std::vector<std::string> list_databases_v3(
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  // Only answers that an InfluxDB server gives count, never a bare 2xx, 404 or 405. With an API
  // token, only an authenticated success passes (the database list and SQL on the connection's
  // database answering JSON rows, a 3.x "/ping"); a refusal in InfluxDB's words fails at once,
  // and so does any refusal of a server known as InfluxDB by its open answers. Without a token
  // the open answers prove the server reachable: an InfluxDB "/health" or "/ping" (after a 404
  // there, "/api/v3/ping"), or the refusal of one for want of a token. A server that answers
  // but never so throws NotInfluxDBError. When no probe reached the server, the first transport
  // failure stays reachable under the error.
  V3ConnectionCheck test_connection_v3() const;
  // Whether the server lists its databases (GET /api/v3/configure/database) to a request
  // without credentials; throws InfluxDB2xError naming the answer when it does not.
  void check_open_database_list_v3() const;

  // Both lists are read to their last page. A transport failure stays reachable under the error
  // (std::nested_exception).
  std::vector<std::string> list_organizations_v2(
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<std::string> list_buckets_v2(const std::string& organization) const;
  // The organisation's name comes from the organisation the bucket's orgID names.
  models::BucketInfo get_bucket_details_v2(const std::string& bucket) const;

  // The children of one node of the data-source tree: organisations under the connection,
  // buckets under an organisation, measurements under a bucket. Never throws: a failure is
  // logged and gives no children.
  std::vector<models::TreeNode> tree_children_v2(
      const std::string& node_id, const std::string& node_kind,
      const std::optional<boost::json::value>& metadata) const;

 private:
  friend InfluxDB2xClient create_influxdb2x_client(models::ConnectionConfig config);
  explicit InfluxDB2xClient(models::ConnectionConfig config);

  models::QueryResult write_line_protocol(const std::string& statement,
                                          std::chrono::steady_clock::time_point start,
                                          std::optional<utils::Deadline> deadline) const;
  models::QueryResult run_flux_query(const std::string& statement,
                                     std::optional<utils::Deadline> deadline) const;
  std::string flux_query_url() const;
  std::chrono::milliseconds default_limit() const;
  // A request's own limit, never longer than the connection's.
  std::chrono::milliseconds capped(std::chrono::milliseconds fixed) const;
  // What the probes of one 3.x connection test learnt of the server.
  struct V3ProbeSeen {
    bool influxdb = false;                 // an answer that only an InfluxDB server gives
    bool refused = false;                  // a request with the token was refused
    std::optional<long> ping, health;      // the statuses of the open probes
    std::exception_ptr transport_failure;  // the first request that reached no answer
  };
  bool v3_authenticated_probes(const utils::HttpClient& http, V3ProbeSeen& seen) const;
  void v3_unauthenticated_probes(const utils::HttpClient& http, V3ProbeSeen& seen) const;

  models::ConnectionConfig config_;
  std::string base_url_;
};

// Throws InfluxDB2xError without a v2Config, or when host and port form no valid base URL.
InfluxDB2xClient create_influxdb2x_client(models::ConnectionConfig config);

enum class V2StatementKind { Flux, LineProtocol };
// Flux for "from(" and "import " (case-sensitive) and for select/show/create/drop followed by a
// space (any case); otherwise line protocol when the text holds "=" or ","; otherwise Flux.
// Judged on the text without surrounding Unicode white space.
V2StatementKind classify_v2_statement(std::string_view statement);

// The schema programs of the plain client's lists.
std::string schema_measurements_flux(std::string_view bucket);
std::string schema_tag_keys_flux(std::string_view bucket, std::string_view measurement);
std::string schema_field_keys_flux(std::string_view bucket, std::string_view measurement);

struct CsvTable {
  std::vector<std::string> columns;
  std::vector<models::Row> rows;
  std::vector<std::string> skipped;  // one reason per record left out
  std::optional<std::string> error;  // the answer's error table: the query failed
};
// The Flux query answer read by influxdb::read_flux_csv with FluxCells::Plain; a record whose
// field count differs from the columns' is left out.
CsvTable read_flux_query_csv(std::string_view text);
// The plain Flux call's answer read by influxdb::read_flux_csv with every cell a text. Gives the
// message of the answer's error table, when it has one.
std::optional<std::string> read_flux_lines(std::string_view text, std::vector<std::string>& columns,
                                           std::vector<models::Row>& rows);

// The BucketInfo of the first element of "buckets"; nothing when the answer has none or that
// element is not an object.
std::optional<models::BucketInfo> bucket_info_from_list(const boost::json::value& answer);

using influxdb::check_influxdb_health;
using influxdb::probe_influxdb_v2;
using influxdb::probe_influxdb_v3;
using influxdb::tcp_reachable;

}  // namespace quorvanta::database
