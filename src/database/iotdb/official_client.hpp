#pragma once
// The IoTDB client of one connection: it holds the session client, runs statements with their
// whole result (every batch fetched, then the query closed), lists what the server holds and
// expands the IoTDB tree.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/iotdb/drivers/official_thrift.hpp"
#include "database/kind_interfaces.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database::iotdb {

// The server could not be reached or the session not opened: every further statement of an
// operation would fail alike, after the same time limits.
class ConnectionFailure : public SessionError {
 public:
  using SessionError::SessionError;
};

struct IoTDBServerVersion {
  std::string version;
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  bool is_v1_or_later() const { return major != 0; }
};

// The version text's major and minor numbers ("0.13.4" gives 0 and 13; no number gives 1, 0).
IoTDBServerVersion parse_server_version(const std::string& text);

// The session settings of a saved connection: its host, port and credentials (user "root"
// when it has none), the connect limit from connectionTimeout and the send and receive limit
// from queryTimeout (then timeout, then 60 seconds).
SessionSettings session_settings(const models::ConnectionConfig& config);

// The device of a timeseries path: the path without its last node; nothing for a path of fewer
// than three nodes.
std::optional<std::string> device_of_timeseries(const std::string& path);

class IoTDBOfficialClient final : public IoTDBClient {
 public:
  explicit IoTDBOfficialClient(models::ConnectionConfig config);
  ~IoTDBOfficialClient() override;

  const models::ConnectionConfig& config() const override { return config_; }
  models::QueryResult run_iotdb_query(const std::string& statement) override;
  models::QueryResult run_iotdb_query_in_form(const std::string& statement,
                                              models::RowForm rows) override;
  models::QueryResult run_iotdb_query_into(const std::string& statement,
                                           models::AnswerLines& lines) override;
  // The same, the series named after the database (or "default"); with `lines`, each fetched
  // batch of rows goes there (run_iotdb_query_into).
  models::QueryResult run_iotdb_query(const std::string& statement,
                                      const std::optional<std::string>& database,
                                      models::RowForm rows = models::RowForm::Values,
                                      models::AnswerLines* lines = nullptr);
  std::vector<std::string> list_iotdb_storage_groups() override;
  std::vector<std::string> list_iotdb_devices(const std::string& storage_group) override;
  std::vector<std::string> list_iotdb_device_timeseries(const std::string& device_path) override;
  std::vector<models::TreeNode> get_iotdb_tree_children(
      const std::string& parent_id, const std::string& node_type,
      const std::optional<boost::json::value>& metadata) override;
  // SHOW VERSION, which also finds the server's version, until that is known; then one
  // statement id on the live session, and SHOW VERSION again on a fresh one when it is lost.
  std::uint64_t test_iotdb_connection() override;

  std::vector<std::string> list_iotdb_triggers();
  std::vector<std::string> list_iotdb_functions();
  std::vector<std::string> list_iotdb_schema_templates();
  std::vector<std::string> get_iotdb_version();
  static std::vector<std::string> list_iotdb_system_info_items();

  // Connects and opens a session unless a live one is held. Throws ConnectionFailure
  // "连接IoTDB服务器失败: {}" or "打开IoTDB会话失败: {}"; the held client stays on failure.
  void connect_iotdb_client();

 private:
  std::vector<std::string> probe_storage_groups();

  models::ConnectionConfig config_;
  utils::Mutex session_mutex_;
  std::unique_ptr<OfficialThriftClient> session_ QV_GUARDED_BY(session_mutex_);
  utils::Mutex version_mutex_;
  std::optional<IoTDBServerVersion> server_version_ QV_GUARDED_BY(version_mutex_);
};

}  // namespace quorvanta::database::iotdb
