#include "commands/families.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> context_menu_commands() { return {}; }

}  // namespace quorvanta::commands
