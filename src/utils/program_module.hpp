#pragma once
// Modules of the program's own: shared objects built with it and loaded only when the part they
// carry is first needed, from the program's own folder (or, in an install layout, the library
// folder beside its `bin/`), never from a path the environment can redirect.

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvanta::utils {

// Why a module could not be had; what() says so in the program's words.
class ProgramModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the module `file` is looked for, in order, for the program at `exe`.
std::vector<std::filesystem::path> program_module_places(const std::filesystem::path& exe,
                                                         std::string_view file);

// Loads the module `file` (it stays loaded for the life of the process) and returns the address
// of its C function `entry`, for the caller to call as the function type it knows. `what` names
// the module in messages ("桌面模块"). Every symbol is bound at once, so a library the module
// needs that is missing shows here. Throws ProgramModuleError when the module is missing, cannot
// be loaded or lacks the function.
void* load_program_module(std::string_view what, std::string_view file, const char* entry);

}  // namespace quorvanta::utils
