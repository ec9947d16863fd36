/*
 * Turns settings, connections and preferences into one JSON document and takes such a document
 * apart again. An export runs through render_export for the text, export_file_name for the name
 * and write_export_file for the disk. An import starts with read_import_file, and once the caller
 * has parsed that text, split_import sorts its members. The functions share no state, and the two
 * that touch files turn the path helpers' exceptions into std::runtime_error.
 */
#include "services/stores/settings_transfer.hpp"

#include <ctime>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/json/writer.hpp"
#include "utils/paths.hpp"
#include "utils/paths_guard.hpp"
#include "utils/text.hpp"

namespace quorvanta::services {

std::string render_export(const models::AppSettings& settings,
                          const std::vector<models::ConnectionConfig>& connections,
                          const models::UserPreferences& preferences, time::Timestamp at,
                          const boost::json::object& kept) {
  // The fixed members are assigned over a copy of `kept`, so a member there that is also called
  // "version" or "connections" is replaced, not doubled.
  boost::json::object doc = kept;
  doc["appSettings"] = json::to_value(settings);
  boost::json::array list;
  for (const auto& c : connections) list.push_back(json::to_value(c));
  doc["connections"] = std::move(list);
  doc["exportTime"] = time::format_rfc3339(at, time::Offset::PlusZero);
  boost::json::object metadata;
  metadata["application"] = "Quorvanta";
  metadata["description"] = "Quorvanta完整应用配置文件";
  doc["metadata"] = std::move(metadata);
  doc["userPreferences"] = json::to_value(preferences);
  doc["version"] = "1.0.0";
  return json::write_value_pretty(doc);
}

std::string export_file_name(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string("quorvanta-config-") + buf + ".json";
}

bool is_local_path(std::string_view location) {
  return !location.empty() && location.front() == '/' &&
         location.find("://") == std::string_view::npos;
}

void write_export_file(const std::string& path, std::string_view text) {
  // The path may come from the interface rather than the save dialog: the same guard as every
  // other file a caller names for writing.
  try {
    paths::check_write_target(path);
  } catch (const paths::ReadRefused& e) {
    throw std::runtime_error(e.what());
  }
  try {
    paths::atomic_write_file(path, text, 0600);
  } catch (const paths::FileError& e) {
    throw std::runtime_error(std::string(e.what()) + ": " + e.code().message());
  }
}

std::string read_import_file(const std::string& path) {
  std::string content;
  try {
    content = paths::read_guarded(path);
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.code().message());
  } catch (const paths::ReadRefused& e) {
    throw std::runtime_error(e.what());
  }
  if (!text::is_valid_utf8(content)) throw std::runtime_error("stream did not contain valid UTF-8");
  return content;
}

ImportDocument split_import(const boost::json::value& root) {
  ImportDocument d;
  if (const auto* o = root.if_object()) {
    // This key alone decides the form. The other members are picked up with or without it.
    if (const auto* s = o->if_contains("appSettings")) {
      d.new_format = true;
      d.settings = *s;
    }
    if (const auto* c = o->if_contains("connections")) d.connections = *c;
    if (const auto* p = o->if_contains("userPreferences")) d.preferences = *p;
    if (const auto* q = o->if_contains("savedQueries")) d.saved_queries = *q;
    if (const auto* b = o->if_contains("dashboards")) d.dashboards = *b;
    if (const auto* x = o->if_contains("extensions")) d.extensions = *x;
  }
  // Without "appSettings" the whole root counts as the settings, even when it is an array or a
  // plain value; judging its shape is left to the caller.
  if (!d.new_format) d.settings = root;
  return d;
}

}  // namespace quorvanta::services
