#pragma once
// The plain InfluxDB 2.x/3.x client of a connection that no driver serves: Flux queries and
// line-protocol writes with token authentication, the version and 3.x probes, organisations
// and buckets. Also the server probes of the driver layer (2.x, 3.x, health).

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

// What a successful InfluxDB 3.x connection test proved.
enum class V3ConnectionCheck {
  Authenticated,  // a request carrying the API token was answered with success
  Reachable,      // no token is configured: the server answers, nothing more
};

// Immutable after creation; any number of operations may run at once. Each request is sent on
// a client of its own with "Authorization: Token <token>"; every request is bounded by the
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

  // "InfluxDB-3.x" or "InfluxDB-2.x"; never fails.
  std::string detect_version_v2(std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<std::string> list_databases_v3(
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  // With an API token, only an authenticated success passes and a 401 or 403 fails at once.
  // When no probe reached the server, the first transport failure stays reachable under the
  // error.
  V3ConnectionCheck test_connection_v3() const;

  // A transport failure stays reachable under the error (std::nested_exception).
  std::vector<std::string> list_organizations_v2(
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<std::string> list_buckets_v2(const std::string& organization) const;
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
  bool v3_authenticated_probes(const utils::HttpClient& http) const;
  // The first transport failure of the probes is kept in transport_failure.
  bool v3_unauthenticated_probes(const utils::HttpClient& http,
                                 std::exception_ptr& transport_failure) const;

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
};
// The Flux query answer: the first record is the header; a record whose field count differs
// from the header's is left out; cells typed by csv_cell_value.
CsvTable read_flux_query_csv(std::string_view text);
// The plain Flux call's answer: lines split at "\n", blank lines and lines starting with "#"
// skipped, fields split at "," and trimmed; line 0 gives the columns, every other line a row of
// texts.
void read_flux_lines(std::string_view text, std::vector<std::string>& columns,
                     std::vector<models::Row>& rows);

// The database names of a 3.x SQL answer: the first texts of the rows under "data".
std::vector<std::string> v3_sql_database_names(std::string_view body);
// The bucket names of the CSV answer of buckets(), without those starting with "_".
std::vector<std::string> flux_bucket_names(std::string_view csv);
// The BucketInfo of the first element of "buckets"; nothing when the answer has none or that
// element is not an object.
std::optional<models::BucketInfo> bucket_info_from_list(const boost::json::value& answer);

// The address "host:port" of the Flight SQL port beside a base URL: ":8086" replaced by
// ":8087", or ":8087" appended, the scheme removed.
std::string flight_sql_address(std::string_view base_url);
// True when a TCP connection to "host:port" ("[v6]:port" too) opens within the limit.
bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit);

// InfluxDB 2.x: "/health" and then "/api/v2/ping" with the token as Bearer. Throws
// influxdb::DriverError "不是 InfluxDB 2.x".
influxdb::DriverCapabilities probe_influxdb_v2(const std::string& base_url,
                                               const utils::HttpClient& client,
                                               const models::ConnectionConfig& config);
// InfluxDB 3.x: "/api/v3/ping", then the Flight SQL port. Throws influxdb::DriverError
// "不是 InfluxDB 3.x".
influxdb::DriverCapabilities probe_influxdb_v3(const std::string& base_url,
                                               const utils::HttpClient& client,
                                               const models::ConnectionConfig& config);
// The health of a server of the given generation over the connection's own client. Throws
// influxdb::DriverError when that client cannot be built or the generation is unknown.
influxdb::DriverHealth check_influxdb_health(const models::ConnectionConfig& config,
                                             const influxdb::DriverCapabilities& capabilities);

}  // namespace quorvanta::database
