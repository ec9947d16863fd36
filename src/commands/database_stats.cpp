#include "commands/families.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> database_stats_commands() { return {}; }

}  // namespace quorvanta::commands
