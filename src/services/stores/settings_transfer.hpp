#pragma once
// The settings export file: what it holds, how it is written, and how an import file is read
// back (the export form, or a bare settings record).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "models/connection.hpp"
#include "models/preferences.hpp"
#include "models/settings.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

// A record of an import file made ready to be stored: its secrets in clear where they decrypt
// under this installation's key, empty where they do not.
struct ImportedConnection {
  models::ConnectionConfig plain;
  std::vector<std::string> emptied;  // labels of the secrets left empty ("密码", ...)
};

// What export and import need of the saved connections. Registered under "connectionService".
class ConnectionStore {
 public:
  virtual ~ConnectionStore() = default;
  // Every saved connection with its secret fields in their stored (encrypted) form.
  virtual std::vector<models::ConnectionConfig> list_configs() = 0;
  // A record as an export holds it, its secrets decrypted with this installation's key; a
  // secret that does not decrypt (the file came from another installation) is left empty.
  virtual ImportedConnection decrypt_for_import(const models::ConnectionConfig& stored) = 0;
  // Replaces every saved connection with these (secrets in clear) and saves once; throws
  // std::exception on failure, leaving the saved connections as they were.
  virtual void replace_all(std::vector<models::ConnectionConfig> configs) = 0;
};

// The whole export document as pretty JSON text, every object's keys in byte order. `kept`
// adds its members (the saved queries, dashboards and extensions) beside the others.
std::string render_export(const models::AppSettings& settings,
                          const std::vector<models::ConnectionConfig>& connections,
                          const models::UserPreferences& preferences, time::Timestamp at,
                          const boost::json::object& kept = {});

// "quorvanta-config-YYYYMMDD-HHMMSS.json" in local time.
std::string export_file_name(std::chrono::system_clock::time_point at);

// Whether a dialog answer names a local file (an absolute path, no URL).
bool is_local_path(std::string_view location);

// Writes the export atomically with mode 0600, through a temporary file of its own next to the
// chosen path (a file of the user's is never reused); throws std::runtime_error with the cause.
void write_export_file(const std::string& path, std::string_view text);

// Reads a whole file as UTF-8 text; throws std::runtime_error with the cause.
std::string read_import_file(const std::string& path);

// The parts of an import file, before anything is applied.
struct ImportDocument {
  bool new_format = false;
  boost::json::value settings;
  std::optional<boost::json::value> connections;
  std::optional<boost::json::value> preferences;
  std::optional<boost::json::value> saved_queries;
  std::optional<boost::json::value> dashboards;
  std::optional<boost::json::value> extensions;
};

// Splits a parsed document into its parts (no record is read yet).
ImportDocument split_import(const boost::json::value& root);

}  // namespace quorvanta::services
