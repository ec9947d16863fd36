#pragma once
// The calls a test makes on a dispatcher, with the checks the suites make on their answers: a
// mixin for any fixture with a `dispatcher` member (a pointer to an app::Dispatcher).

#include <gtest/gtest.h>

#include <string>

#include <boost/json/value.hpp>

#include "app/dispatcher.hpp"
#include "unit/app/call_command.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::test_support {

template <typename Fixture>
class CommandCalls {
 public:
  // The reply to a call with arguments in JSON text.
  app::Reply call(const std::string& name, const std::string& args = "{}") {
    return call_command(*self().dispatcher, name, json::parse_value(args));
  }
  // The answer's JSON text of a call that must succeed.
  std::string ok(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.json;
    return r.json;
  }
  // The answer of a call that must succeed, read (null when the call failed).
  boost::json::value value(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.json;
    return r.ok ? json::parse_value(r.json) : boost::json::value();
  }
  // The message of a call that must fail: the answer's text when it is a JSON string, else the
  // whole answer ("" when the call succeeded).
  std::string fails(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.json;
    if (r.ok) return {};
    const auto v = json::parse_value(r.json);
    return v.is_string() ? std::string(v.as_string()) : r.json;
  }

 private:
  Fixture& self() { return static_cast<Fixture&>(*this); }
};

}  // namespace quorvanta::test_support
