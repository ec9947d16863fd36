#pragma once
// The plain InfluxDB 1.x client of a connection that no driver serves: InfluxQL statements over
// "/query", answers turned into the shared records here.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "models/connection.hpp"
#include "models/field_type.hpp"
#include "models/query_result.hpp"
#include "models/structure.hpp"
#include "models/tree_node.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database {

// A failure of one /query exchange of the query client.
class InfluxQueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of an operation of the plain client; what() is the message, cause() the text of
// the error under it (empty when there is none).
class InfluxDB1xError : public utils::CausedError<> {
 public:
  using CausedError::CausedError;
};

// One /query answer: the body as text and, when it is JSON, its value.
struct InfluxQueryAnswer {
  std::string body;
  std::optional<boost::json::value> json;
  std::string json_error;  // the parser's message when json is empty
};

// Sends InfluxQL statements to "/query" with a fixed db value and, when the connection has
// both, the user name and password as Basic authentication.
class InfluxQueryClient {
 public:
  InfluxQueryClient(utils::HttpClient http, std::string base_url, std::string database,
                    std::optional<std::pair<std::string, std::string>> credentials);

  // Which errors a JSON answer may report without failing the exchange.
  enum class Errors {
    Fail,  // none
    // Those of statement results when the answer holds several; a top-level error or the error
    // of an answer's only statement result still fails.
    KeepWhenSeveral,
  };

  // GET when the statement holds SELECT or SHOW (case-sensitive), POST otherwise.
  static bool uses_get(std::string_view statement);
  utils::HttpRequest build_request(std::string_view statement) const;
  // Throws InfluxQueryError: "connection error: {}" (over the transport's HttpError), the 401
  // and 403 texts, or "InfluxDB encountered the following error: ..." for a JSON answer that
  // reports an error `errors` does not keep. A deadline aborts the request then.
  InfluxQueryAnswer send(std::string_view statement, Errors errors = Errors::Fail,
                         std::optional<utils::Deadline> deadline = std::nullopt) const;

  InfluxQueryClient with_database(std::string database) const;

 private:
  utils::HttpClient http_;
  std::string base_url_;
  std::string database_;
  std::optional<std::pair<std::string, std::string>> credentials_;
};

// Immutable after construction; operations may run at once from several threads. Operations
// throw InfluxDB1xError, the write ClientError.
class InfluxDB1xClient {
 public:
  InfluxDB1xClient(models::ConnectionConfig config, InfluxQueryClient query_client,
                   utils::HttpClient http_client);

  const models::ConnectionConfig& config() const { return config_; }
  // The connection's own client (time limit, certificates, proxy) for tests, writes and the
  // InfluxDB 2.x requests of the tree.
  const utils::HttpClient& http_client() const { return http_client_; }
  const std::string& base_url() const { return base_url_; }
  // The client of the InfluxQL statements, with the connection's credentials.
  const InfluxQueryClient& query_client() const { return query_client_; }

  models::QueryResult execute_influxql_v1(
      const std::string& statement, const std::optional<std::string>& database,
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  // Line-protocol text into a database over "/write", with the connection's credentials as
  // Basic authentication. Throws ClientError: "数据写入请求失败: {}" over the transport's
  // error, "数据写入失败: {}" with the body of an answer that is not 2xx.
  void write(const std::string& database, const std::string& lines,
             std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<std::string> list_databases_v1(
      std::optional<utils::Deadline> deadline = std::nullopt) const;
  std::vector<std::string> list_measurements_v1(const std::string& database) const;
  std::vector<models::RetentionPolicy> list_retention_policies_v1(
      const std::string& database) const;
  std::vector<models::TagInfo> list_tag_keys_v1(const std::string& database,
                                                const std::string& measurement) const;
  std::vector<models::FieldInfo> list_field_keys_v1(const std::string& database,
                                                    const std::string& measurement) const;

  // The children of one node of the data-source tree: databases, retention policies,
  // measurements, tags and fields, and through the 2.x API organisations, buckets and their
  // measurements. The kind is matched without regard to case, except "connection". Never
  // throws: a failure is logged and the children collected so far are returned.
  std::vector<models::TreeNode> tree_children_v1(
      const std::string& node_id, const std::string& node_kind,
      const std::optional<boost::json::value>& metadata) const;

 private:
  models::ConnectionConfig config_;
  InfluxQueryClient query_client_;
  utils::HttpClient http_client_;
  std::string base_url_;
};

// Throws InfluxDB1xError "创建代理配置失败" or "创建HTTP客户端失败" over the client error.
InfluxDB1xClient create_influxdb_client(models::ConnectionConfig config);

// The tag names of a SHOW TAG KEYS answer; text that is not JSON gives an empty list. Throws
// InfluxDB1xError "InfluxDB 查询错误: {}" when a statement result carries "error".
std::vector<std::string> parse_tag_keys_response(std::string answer);
// The (name, type) pairs of a SHOW FIELD KEYS answer, under the same rules.
std::vector<std::pair<std::string, std::optional<models::FieldType>>> parse_field_keys_response(
    std::string answer);

InfluxDB1xError field_info_error(const InfluxQueryError& error);
InfluxDB1xError tag_info_error(const InfluxQueryError& error);

// The table of an answer that is not JSON: the column "result" and one row per line.
void raw_text_table(std::string_view body, std::vector<std::string>& columns,
                    std::vector<models::Row>& rows);

// The result of a JSON answer: every statement result with every series (the plain reading of
// take_v1_statements). An answer without rows or columns whose series hold a "values" array
// gets the single column "name".
models::QueryResult statements_result(boost::json::value& answer, std::uint64_t execution_time);

// A SHOW RETENTION POLICIES row of five or more values, with defaults for values of other types.
std::optional<models::RetentionPolicy> retention_policy_from_row(const models::Row& row);

}  // namespace quorvanta::database
