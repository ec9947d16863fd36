#include "app/dispatcher.hpp"

#include <memory>
#include <optional>
#include <stdexcept>

#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/memory.hpp"

QLOG_TARGET("Quorvanta::app::dispatcher");

namespace quorvanta::app {

Reply error_reply(std::string_view text) {
  std::string json;
  // A text that quotes what the caller sent (a statement, a value, a whole argument) is cut as
  // a log record is: the caller has the rest.
  if (text.size() > log::kRecordLimit)
    json::append_escaped(json, log::cut_record(text));
  else
    json::append_escaped(json, text);
  return {false, std::move(json)};
}

Reply run_handler(const CommandRow& row, CommandContext& ctx) {
  try {
    return {true, row.handler(ctx)};
  } catch (const RunOnPool&) {
    throw;  // the dispatcher runs the call again on the pool
  } catch (const CommandError& e) {
    return error_reply(e.what());
  } catch (const utils::Cancelled& e) {
    // The caller gave up on the call: not a fault.
    return error_reply(e.what());
  } catch (const std::exception& e) {
    // A fault the command did not turn into its own text: answered, never fatal.
    QLOG_ERROR("命令 {} 执行时发生未处理的错误: {}", row.name, e.what());
    return error_reply(e.what());
  } catch (...) {
    QLOG_ERROR("命令 {} 执行时发生未知错误", row.name);
    return error_reply("内部错误");
  }
}

Dispatcher::Dispatcher(std::vector<CommandRow> rows, ServiceRegistry& services,
                       base::Runtime& runtime)
    : services_(services), runtime_(runtime) {
  for (auto& row : rows) {
    if (row.name.size() < kMinName || row.name.size() > kMaxName)
      throw std::logic_error("command name out of range: " + std::string(row.name));
    if (find(row.name)) throw std::logic_error("duplicate command: " + std::string(row.name));
    by_length_[row.name.size()].push_back(std::move(row));
    ++count_;
  }
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const auto& row : by_length_[name.size()])
    if (row.name == name) return &row;
  return nullptr;
}

std::vector<std::string_view> Dispatcher::names() const {
  std::vector<std::string_view> out;
  for (const auto& bucket : by_length_)
    for (const auto& row : bucket) out.push_back(row.name);
  return out;
}

shell::Dispatch Dispatcher::as_dispatch() {
  return [this](Call&& call) { return dispatch(std::move(call)); };
}

bool Dispatcher::dispatch(Call&& call) {
  const CommandRow* row = find(call.name);
  if (!row) return false;
  // Text still to be parsed is never parsed on the calling thread.
  const bool unparsed = !call.args && !call.text.empty();
  if (row->runs == Runs::Lane && !unparsed) {
    const boost::json::value* args = call.args ? &*call.args : nullptr;
    std::optional<Reply> reply;
    {
      CommandContext ctx(row->name, args, call.window, services_, &runtime_, call.cancel);
      ctx.set_on_lane(true);
      try {
        reply = run_handler(*row, ctx);
      } catch (const RunOnPool&) {
        // Not answerable from memory now: on the pool as any other command.
      }
    }
    if (reply) {
      call.reply(std::move(*reply));
      return true;
    }
  }
  auto task = std::make_shared<Call>(std::move(call));
  runtime_.spawn_blocking([this, row, task] {
    const bool text = !task->args && !task->text.empty();
    std::optional<Reply> refused;
    if (text && row->takes == Takes::Tree) {
      try {
        task->args = json::parse_arguments(task->text);
      } catch (const json::RepeatedKey& e) {
        refused = error_reply(repeated_key_text(row->name, e));
      } catch (const json::JsonError&) {
        // Not an argument object: read as a bytes payload.
      }
      task->text.clear();
    }
    const boost::json::value* args = task->args ? &*task->args : nullptr;
    Reply reply = [&] {
      // Whatever the handler calls on this thread sees the call's token.
      const utils::CancelScope scope(task->cancel);
      if (refused) return std::move(*refused);
      if (task->cancel.stop_requested()) return error_reply(utils::kStoppedText);
      if (text && row->takes == Takes::Text) {
        CommandContext ctx(row->name, task->text.view(), task->window, services_, &runtime_,
                           task->cancel);
        ctx.set_stream(task->stream);
        ctx.set_growing_body(task->growing);
        return run_handler(*row, ctx);
      }
      CommandContext ctx(row->name, args, task->window, services_, &runtime_, task->cancel);
      ctx.set_stream(task->stream);
      ctx.set_growing_body(task->growing);
      return run_handler(*row, ctx);
    }();
    const bool large = reply.json.size() >= kLargeAnswer || task->size >= kLargeAnswer;
    task->args.reset();
    task->text.clear();
    task->reply(std::move(reply));
    if (large) utils::release_free_memory();
  });
  return true;
}

}  // namespace quorvanta::app
