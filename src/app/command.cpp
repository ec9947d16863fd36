/*
 * Finds a call's arguments for the handler and words the failures it reports. Arguments come as a
 * parsed tree or as text: find parses text at the first lookup, args_text serializes a tree at the
 * first request, and both results stay in mutable members for later calls. The arg and opt
 * templates get their values through find, where null means the key is absent.
 */
#include "app/command.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"

#include "utils/logger.hpp"

namespace quorvanta::app {

base::Runtime& CommandContext::runtime() const {
  if (!runtime_) throw CommandError(fmt::format("命令 {} 无法在后台运行", command_));
  return *runtime_;
}

std::string_view CommandContext::args_text() const {
  if (has_text_) return text_;
  if (!args_) return {};
  // The returned view points into written_, so it must not outlive this context.
  if (!written_) written_ = boost::json::serialize(*args_);
  return *written_;
}

const boost::json::value* CommandContext::find(std::string_view key) const {
  if (!args_ && has_text_) {
    // A repeated key sets neither parsed_ nor not_json_, so a later lookup parses again and fails
    // the same way.
    if (!parsed_ && !not_json_) {
      try {
        // Empty text counts as an object without keys: arg reports a missing key and opt gives
        // nullopt.
        parsed_ = text_.empty() ? boost::json::value(boost::json::object())
                                : json::parse_arguments(text_);
      } catch (const json::RepeatedKey& e) {
        throw CommandError(repeated_key_text(command_, e));
      } catch (const json::JsonError&) {
        not_json_ = true;  // not an argument object: read as a bytes payload
      }
    }
    if (parsed_) {
      if (!parsed_->is_object()) return nullptr;
      return parsed_->get_object().if_contains(key);
    }
  }
  // Even opt throws here, as a bytes payload cannot be told apart from a key left out.
  if (!args_)
    throw CommandError(invalid(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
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

std::string repeated_key_text(std::string_view command, const json::RepeatedKey& error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", log::cut_record(error.key()),
                     command, log::cut_record(error.what()));
}

std::string CommandContext::unregistered(std::string_view name) const {
  return fmt::format("shared service `{}` for command `{}` was never registered", name, command_);
}

}  // namespace quorvanta::app
