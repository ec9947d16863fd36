#pragma once
// The one door from the interface to the core: matches a call's name exactly and runs its
// command, as a task of its own unless the command runs on the lane.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/command.hpp"
#include "app/service_registry.hpp"
#include "base/runtime.hpp"
#include "shell/call.hpp"

namespace quorvanta::app {

using Reply = shell::Reply;
using Call = shell::Call;

class Dispatcher {
 public:
  Dispatcher(std::vector<CommandRow> rows, ServiceRegistry& services, base::Runtime& runtime);

  // False when no command has the name: the call is dropped unanswered and the caller answers
  // "Command {name} not found".
  bool dispatch(Call&& call);
  // dispatch() as the callable the command channel takes; the dispatcher must outlive it.
  shell::Dispatch as_dispatch();

  std::size_t size() const { return count_; }
  std::vector<std::string_view> names() const;

  static constexpr std::size_t kMinName = 9;
  static constexpr std::size_t kMaxName = 40;
  // After a request or an answer this large, whatever the answer, the pool thread returns its
  // free memory to the kernel.
  static constexpr std::size_t kLargeAnswer = std::size_t{8} << 20;

 private:
  const CommandRow* find(std::string_view name) const;

  std::array<std::vector<CommandRow>, kMaxName + 1> by_length_;
  std::size_t count_ = 0;
  ServiceRegistry& services_;
  base::Runtime& runtime_;
};

// Runs a handler and turns its outcome into a reply.
Reply run_handler(const CommandRow& row, CommandContext& ctx);

// The error text as the failure answer (a JSON string), cut as the log cuts a record
// (log::cut_record) when it is longer.
Reply error_reply(std::string_view text);

}  // namespace quorvanta::app
