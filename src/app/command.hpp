#pragma once
// What a command handler sees of one call: its arguments, the calling window, the shared
// services, and the one error type whose text the interface receives.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/service_registry.hpp"
#include "base/runtime.hpp"
#include "shell/call.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::app {

// The failure of a command; what() is the text the interface sees.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a command answered on an io lane that cannot answer from memory now (a store still
// loading, an answer too large to build on a lane): the call runs on the blocking pool instead,
// as any other command, where it is not thrown.
struct RunOnPool {};

class CommandContext {
 public:
  CommandContext(std::string_view command, const boost::json::value* args, std::string window,
                 ServiceRegistry& services, base::Runtime* runtime = nullptr,
                 utils::CancelToken cancel = {})
      : command_(command),
        args_(args),
        window_(std::move(window)),
        services_(services),
        runtime_(runtime),
        cancel_(std::move(cancel)) {}
  // A call whose arguments came as text (a command that reads its own arguments); `text` must
  // outlive the context.
  CommandContext(std::string_view command, std::string_view text, std::string window,
                 ServiceRegistry& services, base::Runtime* runtime = nullptr,
                 utils::CancelToken cancel = {})
      : command_(command),
        args_(nullptr),
        text_(text),
        has_text_(true),
        window_(std::move(window)),
        services_(services),
        runtime_(runtime),
        cancel_(std::move(cancel)) {}

  std::string_view command() const { return command_; }
  const std::string& window() const { return window_; }
  ServiceRegistry& services() { return services_; }
  // The runtime the call runs on, for work that outlives it; throws CommandError without one.
  base::Runtime& runtime() const;
  // Cancelled when the caller gave up on the call (its channel request went away). The
  // dispatcher also installs it as the running thread's (utils::current_cancellation).
  const utils::CancelToken& cancellation() const { return cancel_; }

  // The body of an answer written while the call runs (shell::AnswerStream): opened once, at
  // the first bytes; once it is open, the text the handler returns is sent after them as the
  // end of that body. Nothing when the caller cannot take one: the handler answers whole.
  std::shared_ptr<shell::AnswerStream> open_stream(std::string_view content_type) const {
    if (!stream_) return nullptr;
    return stream_(content_type);
  }
  void set_stream(shell::OpenStream stream) { stream_ = std::move(stream); }

  // The body of an upload the channel still receives for this very call, which the command
  // reads as it grows; nothing when the call carries none (shell::Call::growing).
  const utils::GrowingBody* growing_body() const { return growing_ ? &*growing_ : nullptr; }
  void set_growing_body(std::optional<utils::GrowingBody> body) { growing_ = std::move(body); }

  // True while the call runs on the io lane that took the request (Runs::Lane).
  bool on_lane() const { return on_lane_; }
  void set_on_lane(bool lane) { on_lane_ = lane; }
  // On the lane: gives the call to the blocking pool (throws RunOnPool); elsewhere nothing.
  void leave_lane() const {
    if (on_lane_) throw RunOnPool{};
  }

  // A required argument; an absent key or a value of the wrong form fails the call.
  template <typename T>
  T arg(std::string_view key) const {
    const boost::json::value* v = find(key);
    if (!v) throw CommandError(missing_key(key));
    return read<T>(key, *v);
  }

  // An optional argument: absent or null reads as not given.
  template <typename T>
  std::optional<T> opt(std::string_view key) const {
    const boost::json::value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }

  // The JSON text of the arguments: as the call carried it, or written from the parsed ones.
  // Empty for a call that carried raw bytes.
  std::string_view args_text() const;
  // True when the call carried its arguments as text (a large request to a command that takes
  // text): args_text() is then that text as it came.
  bool carries_text() const { return has_text_; }

  // A required argument read from `args` (an argument object the command put together from
  // args_text()), with the same failures as arg().
  template <typename T>
  T arg_in(const boost::json::value& args, std::string_view key) const {
    const boost::json::value* v = args.is_object() ? args.get_object().if_contains(key) : nullptr;
    if (!v) throw CommandError(missing_key(key));
    return read<T>(key, *v);
  }

  // The failure of an argument the command read itself (from args_text()), worded as arg()
  // words its own.
  CommandError argument_error(std::string_view key, std::string_view reason) const {
    return CommandError(invalid(key, reason));
  }

  // A shared service by type; the failure, when it was never registered, names its key.
  template <SharedService T>
  std::shared_ptr<T> service() const {
    auto s = services_.get<T>();
    if (!s) throw CommandError(unregistered(service_key<T>));
    return s;
  }

 private:
  const boost::json::value* find(std::string_view key) const;
  std::string missing_key(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string unregistered(std::string_view name) const;

  template <typename T>
  T read(std::string_view key, const boost::json::value& v) const {
    try {
      return json::from_value<T>(v);
    } catch (const json::JsonError& e) {
      throw CommandError(invalid(key, e.what()));
    }
  }

  std::string_view command_;
  const boost::json::value* args_;  // nullptr: the call carried raw bytes or text
  std::string_view text_;
  bool has_text_ = false;
  mutable std::optional<boost::json::value> parsed_;  // text_ parsed at the first arg()
  mutable bool not_json_ = false;                     // text_ is no JSON text
  mutable std::optional<std::string> written_;        // args_ written at args_text()
  std::string window_;
  ServiceRegistry& services_;
  base::Runtime* runtime_;
  utils::CancelToken cancel_;
  shell::OpenStream stream_;
  std::optional<utils::GrowingBody> growing_;
  bool on_lane_ = false;
};

// The refusal of arguments that give a key twice: "invalid args `k` for command `c`: duplicate
// key `k` at line L column C".
std::string repeated_key_text(std::string_view command, const json::RepeatedKey& error);

// A handler answers with the compact JSON text of its result ("null" when there is none).
using Handler = std::function<std::string(CommandContext&)>;

// Where a command runs. A lane command is answered on the calling thread (the connection's io
// lane) before dispatch returns, with no hand-over to another thread: it may only read memory,
// never touch a file, a socket or a child process, nor wait for a lock that is held over such
// work (tests/unit/commands/command_table_test.cpp runs every one of them where any such system
// call, and any wait for a lock, is caught, while other threads hold the stores' locks over
// their saves). When it cannot answer from memory (CommandContext::leave_lane) it runs on the
// pool after all. Every other command runs on the blocking pool.
enum class Runs : bool { Pool, Lane };

// What a command is handed: its arguments parsed into one tree, or their text, which it reads
// itself (a command whose arguments can be megabytes of rows reads them a batch at a time).
enum class Takes : bool { Tree, Text };

struct CommandRow {
  std::string_view name;
  Handler handler;
  Runs runs = Runs::Pool;
  Takes takes = Takes::Tree;
};

}  // namespace quorvanta::app
