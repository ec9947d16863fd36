#include "commands/families.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> optimization_history_commands() { return {}; }

}  // namespace quorvanta::commands
