#pragma once
// One call of a command as it reaches the core through the command channel, and the callable
// through which the channel hands it over.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/cancellation.hpp"
#include "utils/memory.hpp"

namespace quorvanta::shell {

struct Reply {
  bool ok;
  std::string json;  // success: the result's JSON text; failure: the error text as a JSON string
};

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
};

// Runs a call; false when no command has the name: the call is dropped unanswered and the
// caller answers "Command {name} not found".
using Dispatch = std::function<bool(Call&&)>;

}  // namespace quorvanta::shell
