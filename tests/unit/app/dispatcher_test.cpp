/*
 * Drives a Dispatcher from outside: a test gives it a table of CommandRow together with the
 * fixture's services and runtime, hands it a Call, and compares the Reply, whose json holds the
 * answer or the error already written as JSON text. Replies arrive through a callback, possibly on
 * another thread, so the helpers turn that callback into a promise the test thread waits on. Two
 * tests use the program's own command table; the others build small rows whose handlers expose one
 * rule. Some handlers capture test locals by reference, so those tests wait for their replies
 * before the locals go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "models/connection.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::app {
namespace {

// The included list lands between the braces as the set's initialisers, so it has to stay valid
// there. A name listed twice is folded into one, so the size counts distinct names.
const std::set<std::string_view> kSystemNames = {
#include "unit/app/command_names.inc"
};

// Dispatches and waits for the reply; nothing when the name is unknown.
std::optional<Reply> call(Dispatcher& d, std::string name, std::optional<std::string> args = "{}") {
  // The callback shares ownership of the promise, so the promise outlives whichever of the two
  // sides, this function or the call, lets go first.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  // The default "{}" gives a call with an empty argument object, while std::nullopt gives one with
  // no arguments at all; a command that reads a key refuses the two with different texts.
  Call c{std::move(name), args ? std::optional(json::parse_value(*args)) : std::nullopt, "main",
         [promise](Reply r) { promise->set_value(std::move(r)); }};
  // A refused name has to return here: this function still holds the promise, so waiting for a
  // reply that nobody sends would block for ever.
  if (!d.dispatch(std::move(c))) return std::nullopt;
  // There is no time limit, so a command that never replies hangs its test here.
  return future.get();
}

// Google Test builds a fresh fixture for each test, so the registry starts empty, and
// ArgumentReadingTexts counts on that for its unregistered service. Members are destroyed in
// reverse order, the runtime before the services, and a test's local Dispatcher goes before both.
struct Dispatch : ::testing::Test {
  ServiceRegistry services;
  base::Runtime runtime{1, 8};
};

// Commands the program has beside the system's own: the notices that wait for the page.
const std::set<std::string_view> kProgramNames = {"take_notices"};

TEST_F(Dispatch, EveryRegisteredNameIsASystemCommand) {
  EXPECT_EQ(kSystemNames.size(), 314u);
  Dispatcher d(commands::command_table(), services, runtime);
  // The check runs one way: a registered name found in neither set fails, while a system name with
  // no command behind it merely shows up in the printed count.
  for (auto name : d.names())
    EXPECT_TRUE(kSystemNames.count(name) || kProgramNames.count(name)) << name;
  std::printf("registered commands: %zu of %zu\n", d.size(), kSystemNames.size());
}

TEST_F(Dispatch, NamesMatchExactly) {
  std::vector<CommandRow> rows;
  // Several names are prefixes of others, so a lookup that compared too little would pick a
  // neighbour. get_connection_info and execute_query are there as neighbours for the near misses
  // below.
  for (const char* name : {"get_connection", "get_connections", "get_connection_info",
                           "s3_delete_object", "s3_delete_objects", "read_file", "read_file_env",
                           "execute_query", "detect_performance_bottlenecks_with_mode"}) {
    // Each handler answers its own name, which shows which row was chosen. It captures the pointer
    // by value, and string literals last for the whole program, so the pointer stays valid after
    // the loop.
    rows.push_back({name, [name](CommandContext&) { return "\"" + std::string(name) + "\""; }});
  }
  Dispatcher d(std::move(rows), services, runtime);
  for (const char* name :
       {"get_connection", "get_connections", "s3_delete_object", "s3_delete_objects", "read_file",
        "read_file_env", "detect_performance_bottlenecks_with_mode"}) {
    auto r = call(d, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->json, "\"" + std::string(name) + "\"");
  }
  // Near misses: the empty name, a character short or over, another case, a trailing space and a
  // bare common prefix. Each must be refused by dispatch itself, which call reports as an empty
  // optional.
  for (std::string name :
       {"", "read_fil", "Execute_query", "execute_query ", "execute_quer", "get_connection_",
        "s3_delete", "detect_performance_bottlenecks_with_modes"})
    EXPECT_FALSE(call(d, name)) << name;
}

TEST_F(Dispatch, ArgumentReadingTexts) {
  std::vector<CommandRow> rows = {
      {"get_connection",
       [](CommandContext& c) { return "\"" + c.arg<std::string>("connectionId") + "\""; }},
      {"test_new_connection",
       [](CommandContext& c) { return json::write(c.arg<models::ConnectionConfig>("config")); }},
      {"get_query_history",
       [](CommandContext& c) {
         // A missing key and an explicit null both give an empty optional here, unlike arg, which
         // refuses each of them with its own text.
         auto limit = c.opt<std::uint32_t>("limit");
         return limit ? std::to_string(*limit) : std::string("null");
       }},
      {"get_app_settings",
       [](CommandContext& c) {
         // The fixture registers no service, so this call throws and the return below is not
         // reached.
         c.service<SettingsStorage>();
         return std::string("null");
       }},
      {"delete_connection",
       [](CommandContext&) -> std::string { throw CommandError("删除连接失败: x"); }},
      {"debug_connection_manager",
       [](CommandContext&) -> std::string { throw std::runtime_error("boom"); }},
  };
  Dispatcher d(std::move(rows), services, runtime);
  // args is the JSON text to send and json the exact reply text. Errors are JSON strings too, so
  // their expected texts carry the outer quotes, and a quote inside the message appears escaped.
  struct Case {
    std::string name, args;
    bool ok;
    std::string json;
  } cases[] = {
      {"get_connection", R"({"connectionId":"c1","extra":1})", true, "\"c1\""},
      {"get_connection", "{}", false,
       "\"invalid args `connectionId` for command `get_connection`: command get_connection missing "
       "required key connectionId\""},
      {"get_connection", R"({"connectionId":null})", false,
       "\"invalid args `connectionId` for command `get_connection`: invalid type: null, expected a "
       "string\""},
      {"get_connection", R"({"connectionId":5})", false,
       "\"invalid args `connectionId` for command `get_connection`: invalid type: integer `5`, "
       "expected a string\""},
      {"test_new_connection", R"({"config":"x"})", false,
       "\"invalid args `config` for command `test_new_connection`: invalid type: string \\\"x\\\", "
       "expected struct ConnectionConfig\""},
      {"get_query_history", R"({"limit":null})", true, "null"},
      {"get_query_history", R"({})", true, "null"},
      {"get_query_history", R"({"limit":7})", true, "7"},
      {"get_app_settings", "{}", false,
       "\"shared service `settingsStorage` for command `get_app_settings` was never registered\""},
      {"delete_connection", "{}", false, "\"删除连接失败: x\""},
      {"debug_connection_manager", "{}", false, "\"boom\""},
  };
  for (const auto& c : cases) {
    auto r = call(d, c.name, c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r->json, c.json) << c.name << " " << c.args;
  }
  // A large value echoed in the refusal is cut as a log record is: its head and its size.
  const std::string big(10 * 1024 * 1024, 'x');
  // The value is 10 MiB, so an uncut refusal would repeat 10485760 bytes; the reply has to stay
  // under 5000.
  auto echoed = call(d, "test_new_connection", R"({"config":")" + big + "\"}");
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(echoed->ok);
  EXPECT_LT(echoed->json.size(), 5000u);
  // rfind with position 0 can match at the very start alone, so this is a prefix test that does
  // not search the rest.
  EXPECT_EQ(echoed->json.rfind("\"invalid args `config` for command `test_new_connection`: "
                               "invalid type: string \\\"xxx",
                               0),
            0u)
      << echoed->json.substr(0, 200);
  // The size quoted in the cut text is that of the reason alone, before JSON escaping and without
  // the "invalid args" lead. Here that is 22 bytes before the value and 35 after it: 10485760 + 57
  // = 10485817.
  const std::size_t reason =
      fmt::format("invalid type: string \"{}\", expected struct ConnectionConfig", big).size();
  EXPECT_NE(echoed->json.find(fmt::format("…(已截断，共 {} 字节)", reason)), std::string::npos)
      << echoed->json.substr(echoed->json.size() - 100);

  // With no argument value at all the refusal speaks of a bytes payload, not of a missing key.
  auto bytes = call(d, "get_connection", std::nullopt);
  EXPECT_EQ(bytes->json,
            "\"invalid args `connectionId` for command `get_connection`: command get_connection "
            "expected a value for key connectionId but the IPC call used a bytes payload\"");
}

// A call that carries its argument text (a large request) reaches a command that takes text as
// it came, and any other command parsed, with the same answers and refusals as a parsed call.
TEST_F(Dispatch, ArgumentTextsReachEachCommandInItsForm) {
  // The rows cover the combinations that matter: text on the pool, the defaults, and the lane.
  // import_data reports which form it received; the others read one key, so their answers must not
  // depend on the form.
  std::vector<CommandRow> rows = {
      {"import_data",
       [](CommandContext& c) {
         return json::write(std::string(c.carries_text() ? "text " : "tree ") +
                            std::string(c.args_text()));
       },
       Runs::Pool, Takes::Text},
      {"write_data",
       [](CommandContext& c) { return "\"" + c.arg<std::string>("connectionId") + "\""; },
       Runs::Pool, Takes::Text},
      {"get_connection",
       [](CommandContext& c) { return "\"" + c.arg<std::string>("connectionId") + "\""; }},
      {"get_platform_info",
       [](CommandContext& c) { return "\"" + c.arg<std::string>("connectionId") + "\""; },
       Runs::Lane},
  };
  Dispatcher d(std::move(rows), services, runtime);
  // Unlike call, this leaves the parsed arguments empty and sends the raw text in their place.
  const auto with_text = [&](std::string name, std::string text) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call c{std::move(name), std::nullopt, "main",
           [promise](Reply r) { promise->set_value(std::move(r)); }};
    c.text = std::move(text);
    EXPECT_TRUE(d.dispatch(std::move(c)));
    return future.get();
  };
  // The odd spacing, the line break and the trailing zero of 1.50 would be lost if the text were
  // parsed and written again, so an equal echo shows that it came through untouched.
  const std::string spaced = "{ \"connectionId\" : \"c1\",\n \"n\": 1.50 }";
  EXPECT_EQ(with_text("import_data", spaced).json, json::write("text " + spaced));
  EXPECT_EQ(call(d, "import_data", R"({"connectionId":"c1"})")->json,
            json::write(std::string(R"(tree {"connectionId":"c1"})")));
  // {0} stands twice for the command's name. The string is not a compile-time constant, which is
  // why fmt::runtime wraps it below.
  const std::string bytes =
      "\"invalid args `connectionId` for command `{0}`: command {0} expected a value for key "
      "connectionId but the IPC call used a bytes payload\"";
  // Text that does not parse is refused like a call without arguments, while [1] parses but has no
  // keys, so the key is missing. Duplicate keys are reported at the second key's opening quote,
  // counted from 1: in the first such case the brace, the 14-byte quoted key, the colon, "a" and
  // the comma fill columns 1 to 20, giving 21. The refusal names the duplicated key, even when the
  // command asked for another.
  struct Case {
    std::string name, text;
    bool ok;
    std::string json;
  } cases[] = {
      {"write_data", spaced, true, "\"c1\""},
      {"get_connection", spaced, true, "\"c1\""},
      {"get_platform_info", spaced, true, "\"c1\""},
      {"write_data", "{\"connectionId\":5}", false,
       "\"invalid args `connectionId` for command `write_data`: invalid type: integer `5`, "
       "expected a string\""},
      {"get_connection", "[1]", false,
       "\"invalid args `connectionId` for command `get_connection`: command get_connection "
       "missing required key connectionId\""},
      {"write_data", "{\"connectionId\":", false, fmt::format(fmt::runtime(bytes), "write_data")},
      {"get_connection", "{\"connectionId\":", false,
       fmt::format(fmt::runtime(bytes), "get_connection")},
      // A key given twice is refused, at any depth, whichever form the command takes.
      {"write_data", R"({"connectionId":"a","connectionId":"b"})", false,
       "\"invalid args `connectionId` for command `write_data`: duplicate key `connectionId` at "
       "line 1 column 21\""},
      {"get_connection", "{\"connectionId\":\"a\",\n \"o\":{\"k\":1,\"k\":1}}", false,
       "\"invalid args `k` for command `get_connection`: duplicate key `k` at line 2 column "
       "13\""},
  };
  for (const auto& c : cases) {
    const Reply r = with_text(c.name, c.text);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.text;
    EXPECT_EQ(r.json, c.json) << c.name << " " << c.text;
  }
}

// A lane command that cannot answer from memory gives the call to the pool, which answers it.
TEST_F(Dispatch, ALaneCommandMayLeaveTheLane) {
  // Atomic because the test thread sets it and the handler may read it on a pool thread.
  std::atomic<bool> ready{false};
  std::vector<CommandRow> rows = {
      {"get_platform_info",
       [&](CommandContext& c) {
         // In the first round ready is still false when the pool runs the handler again, so
         // leave_lane is called there too and must let the handler go on, or "pool" could not be
         // the answer.
         if (!ready) c.leave_lane();
         return std::string(c.on_lane() ? "\"lane\"" : "\"pool\"");
       },
       Runs::Lane},
  };
  Dispatcher d(std::move(rows), services, runtime);
  for (bool now : {false, true}) {
    ready = now;
    // The callback also records the thread it runs on, which tells a lane answer from a pool
    // answer independently of what the handler says.
    auto promise = std::make_shared<std::promise<std::pair<Reply, std::thread::id>>>();
    auto future = promise->get_future();
    Call c{"get_platform_info", json::parse_value("{}"), "main", [promise](Reply r) {
             promise->set_value({std::move(r), std::this_thread::get_id()});
           }};
    ASSERT_TRUE(d.dispatch(std::move(c)));
    const auto [reply, thread] = future.get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, now ? "\"lane\"" : "\"pool\"");
    // A lane answer arrives on the dispatching thread, a pool answer on another one.
    EXPECT_EQ(thread == std::this_thread::get_id(), now);
  }
}

// An error text that quotes a large argument comes back cut, as a log record is.
TEST_F(Dispatch, LongErrorTextsAreCut) {
  std::vector<CommandRow> rows = {
      {"get_connection",
       [](CommandContext& c) -> std::string {
         throw CommandError("不支持的语言: " + c.arg<std::string>("connectionId"));
       }},
  };
  Dispatcher d(std::move(rows), services, runtime);
  // The short message, 120 bytes, must come back whole; the 10 MiB one must be cut.
  for (std::size_t size : {std::size_t{100}, std::size_t{10} << 20}) {
    const std::string value(size, 'x');
    const Reply r = *call(d, "get_connection", R"({"connectionId":")" + value + "\"}");
    EXPECT_FALSE(r.ok);
    if (size == 100) {
      EXPECT_EQ(r.json, "\"不支持的语言: " + value + "\"");
    } else {
      EXPECT_LT(r.json.size(), 5000u);
      // The Chinese lead is six characters of three bytes each, plus a colon and a space: 20 bytes
      // on top of the value, so the text quotes 10485780.
      EXPECT_NE(r.json.find(fmt::format("共 {} 字节", size + 20)), std::string::npos) << r.json;
    }
  }
}

TEST_F(Dispatch, ImmediateCommandsAnswerBeforeDispatchReturns) {
  Dispatcher d(commands::command_table(), services, runtime);
  for (const char* name : {"is_builtin_update_supported", "get_platform_info"}) {
    // Captured by reference and read without waiting, which works because these commands reply
    // inside dispatch. The unknown "ignored" key must not disturb them.
    std::optional<Reply> reply;
    Call c{name, json::parse_value(R"({"ignored":true})"), "main", [&](Reply r) { reply = r; }};
    ASSERT_TRUE(d.dispatch(std::move(c)));
    ASSERT_TRUE(reply) << name;  // set synchronously, on this thread
    EXPECT_TRUE(reply->ok);
  }
  EXPECT_EQ(call(d, "is_builtin_update_supported")->json, "true");
  auto info = json::parse_value(call(d, "get_platform_info")->json);
  EXPECT_EQ(info.at("os").as_string(), "linux");
  EXPECT_EQ(info.at("family").as_string(), "unix");
  // The third field is counted but not compared.
  EXPECT_EQ(info.as_object().size(), 3u);
}

TEST_F(Dispatch, CallsRunAsConcurrentTasks) {
  // Each call answers only once all four are inside at the same time; calls run one after
  // another would never meet and would answer "false" when the wait runs out.
  constexpr int kCalls = 4;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  std::vector<CommandRow> rows = {{"execute_query", [&](CommandContext&) {
                                     std::unique_lock lock(m);
                                     // The count never goes down, so a call that wakes late still
                                     // finds the condition met.
                                     ++inside;
                                     cv.notify_all();
                                     // Waiting releases the mutex, which lets the other handlers
                                     // in. The time limit turns a dispatcher that runs calls in
                                     // turn into a "false" answer instead of a hang.
                                     bool met = cv.wait_for(lock, std::chrono::seconds(30),
                                                            [&] { return inside >= kCalls; });
                                     return std::string(met ? "true" : "false");
                                   }}};
  Dispatcher d(std::move(rows), services, runtime);
  std::vector<std::future<std::optional<Reply>>> calls;
  // Each call blocks until its own reply, so each needs its own thread. The futures are declared
  // after the dispatcher, and their destructors wait for those threads, so none outlives it.
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return call(d, "execute_query"); }));
  for (auto& f : calls) EXPECT_EQ(f.get()->json, "true");
}

// A call carries its caller's token: the handler sees it, as does whatever it runs on its
// thread, and nothing after it; a call cancelled before it starts answers that it was stopped
// without running.
TEST_F(Dispatch, ACallRunsUnderItsCallersToken) {
  std::atomic<int> ran = 0;
  std::atomic<bool> saw_token = false;
  std::vector<CommandRow> rows = {
      {"execute_query",
       [&](CommandContext& c) {
         ++ran;
         // Both routes are checked: the token in the context and the one set for the thread, which
         // code without access to the context relies on.
         saw_token =
             c.cancellation().stop_possible() && utils::current_cancellation().stop_possible();
         // Cancelled while it runs, the handler's work sees it.
         while (!utils::cancellation_requested())
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         // The loop ends once the stop is seen, and this throws, so the reply is the stop message
         // and not "null".
         utils::throw_if_cancelled();
         return std::string("null");
       }},
      {"get_app_settings", [](CommandContext&) {
         // This row runs last, with an empty token; "kept" would mean that an earlier call's token
         // was still set on the thread.
         return std::string(utils::current_cancellation().stop_possible() ? "kept" : "none");
       }}};
  Dispatcher d(std::move(rows), services, runtime);
  // Returns the future without waiting, so that the test can cancel while the handler runs.
  const auto start = [&](std::string name, utils::CancelToken token) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call c{std::move(name), json::parse_value("{}"), "main",
           [promise](Reply r) { promise->set_value(std::move(r)); }};
    c.cancel = std::move(token);
    EXPECT_TRUE(d.dispatch(std::move(c)));
    return future;
  };

  utils::CancelSource running;
  auto stopped = start("execute_query", running.get_token());
  // The stop must come after the handler has started; a stop before that would answer with the
  // same text without running it, and saw_token would stay false.
  ASSERT_TRUE(test_support::wait_until([&] { return ran == 1; }));
  running.request_stop();
  const Reply reply = stopped.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, "\"操作已停止\"");
  EXPECT_TRUE(saw_token);

  utils::CancelSource before;
  before.request_stop();
  EXPECT_EQ(start("execute_query", before.get_token()).get().json, "\"操作已停止\"");
  // The reply text is the same in both cases, so it is the unchanged count that shows the second
  // handler never ran.
  EXPECT_EQ(ran, 1);
  // The pool thread has let go of the tokens it ran under.
  EXPECT_EQ(start("get_app_settings", {}).get().json, "none");
}

}  // namespace
}  // namespace quorvanta::app
