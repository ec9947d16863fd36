#pragma once
// An installed plugin as the interface describes it: identity, free configuration, the
// permissions it asks for and the hooks it declares. No plugin code is ever loaded.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct PluginPermission {
  std::string permission_type;  // "file", "system", "network" or "database"
  std::string scope;
  std::string description;
};

struct PluginHook {
  std::string event;
  std::string handler;
  std::int32_t priority = 0;
};

struct Plugin {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  bool enabled = false;
  std::map<std::string, boost::json::value> config;
  std::vector<PluginPermission> permissions;
  std::vector<PluginHook> hooks;
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::PluginPermission);
QV_JSON_RECORD(quorvanta::models::PluginHook);
QV_JSON_RECORD(quorvanta::models::Plugin);
