#include "commands/families.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> connection_commands() { return {}; }

}  // namespace quorvanta::commands
