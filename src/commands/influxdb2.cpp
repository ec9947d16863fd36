#include "commands/families.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> influxdb2_commands() { return {}; }

}  // namespace quorvanta::commands
