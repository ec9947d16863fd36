#pragma once
// Every built command of the system, one row per name.

#include <vector>

#include "app/command.hpp"

namespace quorvanta::commands {

std::vector<app::CommandRow> command_table();

}  // namespace quorvanta::commands
