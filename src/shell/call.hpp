#pragma once
// One call of a command as it reaches the core through the command channel, and the callable
// through which the channel hands it over.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/cancellation.hpp"
#include "utils/growing_file.hpp"
#include "utils/memory.hpp"

namespace quorvanta::shell {

struct Reply {
  bool ok;
  std::string json;  // success: the result's JSON text; failure: the error text as a JSON string
};

// The body of an answer that a command writes while it still runs (the channel sends it with
// HTTP/1.1 chunked transfer encoding, status 200). What the handler returns afterwards ends it.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Hands bytes to the caller's connection. Waits while a few MiB are still unsent; throws
  // utils::Cancelled once the caller has gone.
  virtual void write(std::string bytes) = 0;
};

// Starts a streamed answer of that content type; nothing when the caller cannot take one (an
// HTTP/1.0 request).
using OpenStream = std::function<std::shared_ptr<AnswerStream>(std::string_view content_type)>;

struct Call {
  std::string name;
  std::optional<boost::json::value> args;  // nothing: the call carried raw bytes
  std::string window = "main";
  std::function<void(Reply)> reply;  // called exactly once
  std::string origin;                // the Origin of the page that called; empty: none
  std::size_t size = 0;              // bytes of the request body
  // The argument text when the channel left it to be parsed where the command runs (a large
  // body): args is then empty. One contiguous run of bytes, as it came off the connection.
  utils::ByteBuffer text;
  // Cancelled when the request that asked for the call goes away; the call then stops its
  // work as one whose time limit answered. A default token is never cancelled.
  utils::CancelToken cancel;
  // Set by a channel that can send an answer as it is made; empty otherwise.
  OpenStream stream;
  // The body of an upload the channel still receives, for the command it runs while the rest
  // arrives; empty for every other call.
  std::optional<utils::GrowingBody> growing;
};

// Runs a call; false when no command has the name: the call is dropped unanswered and the
// caller answers "Command {name} not found".
using Dispatch = std::function<bool(Call&&)>;

}  // namespace quorvanta::shell
