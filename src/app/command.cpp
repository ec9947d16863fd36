#include "app/command.hpp"

#include <fmt/format.h>

#include "utils/logger.hpp"

namespace quorvanta::app {

base::Runtime& CommandContext::runtime() const {
  if (!runtime_) throw CommandError(fmt::format("命令 {} 无法在后台运行", command_));
  return *runtime_;
}

const boost::json::value* CommandContext::find(std::string_view key) const {
  if (!args_) throw CommandError(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  if (!args_->is_object()) return nullptr;
  return args_->get_object().if_contains(key);
}

std::string CommandContext::missing_key(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string CommandContext::invalid(std::string_view key, std::string_view reason) const {
  // The reason may quote the value given, which can be megabytes long.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_,
                     log::cut_record(reason));
}

std::string CommandContext::unregistered(std::string_view name) const {
  return fmt::format("shared service `{}` for command `{}` was never registered", name, command_);
}

}  // namespace quorvanta::app
