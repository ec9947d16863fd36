#pragma once
// Calls a command through the dispatcher as the command channel does, and waits for its answer.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "app/dispatcher.hpp"

namespace quorvanta::test_support {

// The future holds the call's answer. A name no command has fails the test and is answered at
// once, so that no caller waits for an answer that never comes.
inline std::future<app::Reply> start_command(app::Dispatcher& dispatcher, const std::string& name,
                                             std::optional<boost::json::value> args,
                                             std::string window = "main") {
  auto promise = std::make_shared<std::promise<app::Reply>>();
  auto future = promise->get_future();
  app::Call call{name, std::move(args), std::move(window),
                 [promise](app::Reply r) { promise->set_value(std::move(r)); }};
  if (!dispatcher.dispatch(std::move(call))) {
    ADD_FAILURE() << "no command " << name;
    promise->set_value(app::Reply{false, "\"Command " + name + " not found\""});
  }
  return future;
}

inline app::Reply call_command(app::Dispatcher& dispatcher, const std::string& name,
                               std::optional<boost::json::value> args) {
  return start_command(dispatcher, name, std::move(args)).get();
}

}  // namespace quorvanta::test_support
