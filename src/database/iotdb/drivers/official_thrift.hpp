#pragma once
// The IoTDB session client: one TCP connection to a server with a session on it, statement ids,
// statements, further rows of a query and the closing of queries and sessions. Every call has a
// time limit; a call that fails in transit closes the connection, so the next statement starts
// on a fresh one. Thrift stays inside the .cpp file.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace quorvanta::database::iotdb {

// A failure of the session client; what() is the text the user sees, cause() what lay under it.
using SessionError = utils::CausedError<std::runtime_error>;

// A failure of the Thrift codec or of the call envelope, shown by its kind's fixed text alone
// ("timed out", "end of file", "out of order sequence id", ...); the codec's detail is the cause.
class ThriftCallError : public SessionError {
 public:
  using SessionError::SessionError;
};

// The client version sent in the configuration map of every session request.
inline constexpr const char* kClientVersion = "V_1_0";
inline constexpr std::int32_t kFetchSize = 1000;

struct SessionSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::chrono::milliseconds connect_timeout{30000};
  // Each send and each receive of a call.
  std::chrono::milliseconds io_timeout{60000};
  std::int32_t fetch_size = kFetchSize;
};

// One batch of rows in the column layout: one 8-byte time per row, per column the values of its
// non-null rows and a presence bitmap.
struct DataSetBatch {
  std::string time;
  std::vector<std::string> values;
  std::vector<std::string> bitmaps;
};

// The part of a batch reply the decoder reads.
struct RowBatch {
  std::optional<DataSetBatch> data_set;
  // Row blobs: every element one row of values packed one after another.
  std::optional<std::vector<std::string>> row_blobs;
  // What the server said; absent when it said nothing.
  std::optional<bool> more_data;
};

// The answer to a statement, status checked.
struct StatementReply {
  std::optional<std::int64_t> query_id;
  std::int64_t statement_id = 0;
  std::optional<std::vector<std::string>> columns;
  std::vector<std::string> data_types;
  bool ignore_timestamp = false;
  std::optional<std::map<std::string, std::int32_t>> column_name_index;
  RowBatch rows;
};

class OfficialThriftClient {
 public:
  explicit OfficialThriftClient(SessionSettings settings);
  // Closes the session on the server (within a short limit) and then the connection.
  ~OfficialThriftClient();
  OfficialThriftClient(const OfficialThriftClient&) = delete;
  OfficialThriftClient& operator=(const OfficialThriftClient&) = delete;

  // Connects within the connect limit; replaces a previous connection (its session is gone
  // with it). Throws SessionError "无法连接到IoTDB服务器" over the system's reason.
  void connect_thrift_transport();
  // Opens a session and checks it with a statement id; the session id.
  std::int64_t open_iotdb_session();
  std::int64_t request_statement_id(std::int64_t session_id);
  // SELECT and SHOW (after trimming, any case) go the query way, everything else the update
  // way. The statement is sent exactly as given.
  StatementReply execute_thrift_statement(const std::string& statement);
  // The next batch of a query.
  RowBatch fetch_results(const std::string& statement, std::int64_t query_id,
                         std::int64_t statement_id);
  // Releases a query on the server; failures are logged, never thrown.
  void close_operation(std::int64_t query_id, std::int64_t statement_id);
  // Asks the server to stop a query whose work was stopped here, then closes the connection
  // (and with it the session); failures are logged, never thrown.
  void cancel_operation(std::int64_t query_id);

  bool connected() const;
  std::optional<std::int64_t> session_id() const;
  const SessionSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the statement goes the query way.
bool is_query_statement(const std::string& statement);

}  // namespace quorvanta::database::iotdb
