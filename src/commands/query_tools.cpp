#include "commands/families.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> query_tools_commands() { return {}; }

}  // namespace quorvanta::commands
