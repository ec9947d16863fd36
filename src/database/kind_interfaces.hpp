#pragma once
// What the client layer and the code of each server kind share: the errors of the layer, and
// the interfaces through which the layer holds the IoTDB client and the object-store client of
// a connection (the code of each kind implements its own; the layer never sees their types).
// The one header of database/ that the kinds' folders include, besides connection_http.hpp.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "models/answer_lines.hpp"
#include "models/connection.hpp"
#include "models/query_result.hpp"
#include "models/s3.hpp"
#include "models/tree_node.hpp"

namespace quorvanta::database {

// A refusal or failure of the client layer itself (not of a server client below it).
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server that let a probe run out of time without an answer: no other client would fare
// better. The time-out that showed it is nested under it.
class ServerSilentError : public ClientError {
 public:
  using ClientError::ClientError;
};

// The IoTDB client of one connection as the client layer calls it. The IoTDB code provides
// the implementation; the client layer holds it behind one mutex for each whole operation.
class IoTDBClient {
 public:
  virtual ~IoTDBClient() = default;
  virtual const models::ConnectionConfig& config() const = 0;
  virtual models::QueryResult run_iotdb_query(const std::string& statement) = 0;
  // The same for a command answer with RowForm::Written: the rows are held once, in the series,
  // and the answer writes "data" from them (models::QueryResult::data_from_series).
  virtual models::QueryResult run_iotdb_query_in_form(const std::string& statement,
                                                      models::RowForm) {
    return run_iotdb_query(statement);
  }
  // The same with the series handed to `lines` as the rows are fetched; the result holds no
  // rows (models::without_rows).
  virtual models::QueryResult run_iotdb_query_into(const std::string& statement,
                                                   models::AnswerLines& lines) {
    models::QueryResult result = run_iotdb_query_in_form(statement, models::RowForm::Written);
    models::write_result_lines(result.results, lines);
    return models::without_rows(std::move(result));
  }
  virtual std::vector<std::string> list_iotdb_storage_groups() = 0;
  virtual std::vector<std::string> list_iotdb_devices(const std::string& storage_group) = 0;
  // The measurement names of the device's timeseries; a failed statement is thrown.
  virtual std::vector<std::string> list_iotdb_device_timeseries(const std::string& device_path) = 0;
  virtual std::vector<models::TreeNode> get_iotdb_tree_children(
      const std::string& parent_id, const std::string& node_type,
      const std::optional<boost::json::value>& metadata) = 0;
  // Opens the session when needed; the latency in milliseconds.
  virtual std::uint64_t test_iotdb_connection() = 0;
};

// One bucket, one object and one page of a listing of an object store.
using models::S3BucketInfo;
using models::S3Object;
using models::S3ObjectPage;

// The object-store client of one connection. The object-storage code provides the
// implementation (its own registry holding the connection's one S3 client).
class S3DatabaseClient {
 public:
  virtual ~S3DatabaseClient() = default;
  virtual const std::string& connection_id() const = 0;
  // The connection's database when it is not empty.
  virtual const std::optional<std::string>& default_bucket() const = 0;
  virtual std::vector<S3BucketInfo> list_s3_buckets() = 0;
  virtual S3ObjectPage list_s3_objects(const std::string& bucket,
                                       const std::optional<std::string>& prefix,
                                       const std::optional<std::string>& delimiter,
                                       const std::optional<std::string>& continuation_token,
                                       std::optional<std::int32_t> max_keys) = 0;
  virtual void test_s3_connection() = 0;
};

}  // namespace quorvanta::database
