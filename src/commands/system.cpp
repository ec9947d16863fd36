// The two commands answered on the lane: whether the built-in updater is offered, and the platform.

#include <string>

#include "base/build_info.hpp"
#include "commands/families.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::commands {

namespace {

std::string is_builtin_update_supported(app::CommandContext&) {
  return std::string("true");
}

std::string get_platform_info(app::CommandContext&) {
  json::Writer w;
  w.begin_object();
  w.key("os");
  w.string(base::kOs);
  w.key("arch");
  w.string(base::kArch);
  w.key("family");
  w.string(base::kFamily);
  w.end_object();
  return std::move(w).str();
}

}  // namespace

std::vector<app::CommandRow> system_commands() {
  return {
      {"is_builtin_update_supported", is_builtin_update_supported, app::Runs::Lane},
      {"get_platform_info", get_platform_info, app::Runs::Lane},
  };
}

}  // namespace quorvanta::commands
