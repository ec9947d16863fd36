// The port manager, its watch and the embedded server on real loopback sockets, with the
// events captured from a headless shell.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/startup_tasks.hpp"
#include "integration/peer_support.hpp"
#include "services/local_servers/embedded_server.hpp"
#include "services/local_servers/port_manager.hpp"
#include "shell/headless_shell.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/mutex.hpp"

namespace quorvanta {
namespace {

using namespace std::chrono_literals;

// Collects shell events so a test can compare them with what it expects. The mutex matters because
// the port watch is spawned on the runtime and may add events while the test thread polls the
// list.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> list;
  // The listener keeps a raw pointer to this object, so events must stop arriving before the
  // object is destroyed.
  void attach(shell::Shell& sh) {
    sh.add_event_listener(
        [this](std::string_view window, std::string_view event, std::string_view payload) {
          // Only events with an empty window name are kept; those addressed to a named window are
          // ignored.
          if (!window.empty()) return;
          std::lock_guard lock(mutex);
          // The arguments are views, so both texts are copied before the callback returns.
          list.emplace_back(std::string(event), std::string(payload));
        });
  }
  // Returns copies in order of arrival, so callers compare them without holding the mutex.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [e, p] : list)
      if (e == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    list.clear();
  }
};

class PortManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = peers::free_loopback_block(6);
    // The range includes both ends: base to base + 5 are the six ports reserved above. The reset
    // comes first so that everything below works on the new manager.
    services::reset_port_manager({base, base, static_cast<std::uint16_t>(base + 5), 50ms});
    // Attached before the manager is given the shell, so no event it sends there can be missed.
    events.attach(shell);
    services::install_port_manager(shell);
  }
  // The manager is reached through a global accessor and is not owned by the fixture, so its
  // records and watch tasks would otherwise carry on after the test.
  void TearDown() override {
    auto m = services::port_manager();
    for (auto& info : m->entries()) m->release_service_port(info.service_name);
    m->stop_watch_tasks();  // nothing reaches this test's shell any more
  }
  std::uint16_t base = 0;
  // The field named base does not hide the namespace here: a name before :: is looked up only
  // among namespaces and types.
  base::Runtime runtime{1, 4};
  shell::HeadlessShell shell;
  // Declared last, so destroyed first, while the shell still holds the listener that points at it.
  // This is why TearDown has to stop the watch.
  Events events;
};

TEST_F(PortManagerTest, AllocationMovesOnAndSendsChangeThenAvailable) {
  // Occupies the preferred port, so the first allocation has to move on to base + 1.
  peers::PortHolder other(base);
  ASSERT_TRUE(other.ok());
  auto m = services::port_manager();
  utils::SharedLock lock(m->lock());  // held shared, as the commands hold it
  EXPECT_EQ(m->allocate_service_port("a"), base + 1);
  // A first allocation sends no PortChanged, since the service had no earlier port to change from.
  EXPECT_EQ(
      events.payloads("port-event"),
      std::vector<std::string>{fmt::format(R"({{"type":"PortAvailable","port":{}}})", base + 1)});
  events.clear();
  // Its own port counts as taken: a new allocation for the same service moves on.
  EXPECT_FALSE(m->check_port_available(base + 1));
  // base is held by the socket and base + 1 is recorded for "a", so base + 2 is next. The change
  // is announced before the new port is.
  EXPECT_EQ(m->allocate_service_port("a"), base + 2);
  EXPECT_EQ(events.payloads("port-event"),
            (std::vector<std::string>{
                fmt::format(R"({{"type":"PortChanged","old_port":{},"new_port":{}}})", base + 1,
                            base + 2),
                fmt::format(R"({{"type":"PortAvailable","port":{}}})", base + 2)}));
  m->release_service_port("a");
  // Releasing removes the service's record but leaves the current port at the last one allocated.
  EXPECT_EQ(m->current_port(), base + 2);
  EXPECT_EQ(m->get_service_port_info("a"), std::nullopt);
  EXPECT_TRUE(m->check_port_available(base + 2));
}

TEST_F(PortManagerTest, WholeRangeTakenFallsBackToSystemPort) {
  std::vector<std::unique_ptr<peers::PortHolder>> holders;
  for (unsigned i = 0; i < 6; ++i) holders.push_back(std::make_unique<peers::PortHolder>(base + i));
  auto port = services::port_manager()->find_free_port();
  // The system picks the number, so only its place outside the range can be checked. With base
  // 20000, the held ports are 20000 to 20005 and the answer must be below or above them.
  EXPECT_TRUE(port < base || port > base + 5);
}

TEST_F(PortManagerTest, ConflictsAndWatchReportHeldPorts) {
  auto m = services::port_manager();
  utils::SharedLock lock(m->lock());  // held shared, as the commands hold it
  auto a = m->allocate_service_port("a");
  auto b = m->allocate_service_port("b");
  // A port that is recorded but bound by nobody is not a conflict.
  EXPECT_TRUE(m->check_port_conflicts().empty());
  events.clear();
  {
    // Binds the port recorded for "b", which turns it into a conflict until the end of this block.
    peers::PortHolder held(b);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(m->check_port_conflicts(), std::vector<std::string>{"b"});
    EXPECT_EQ(events.payloads("port-event"),
              std::vector<std::string>{
                  fmt::format(R"({{"type":"PortConflict","port":{},"service":"b"}})", b)});
    // Drops the conflict event, so that the first event seen below comes from the watch.
    events.clear();
    m->spawn_port_health_check(runtime, "b");
    // The watch reports in its own time, so the test polls. ASSERT stops the test here if nothing
    // arrives, because the next check reads element 0.
    ASSERT_TRUE(test_support::wait_until([&] { return !events.payloads("port-event").empty(); }));
    EXPECT_EQ(
        events.payloads("port-event")[0],
        fmt::format(R"({{"type":"HealthCheckFailed","port":{},"error":"端口健康检查失败"}})", b));
    for (auto& info : m->entries())
      if (info.service_name == "b") {
        // A failed check also marks the service's entry, besides sending the event.
        EXPECT_FALSE(info.is_available);
      }
  }
  // Once the port is free again the watch reports it healthy.
  const auto healthy = fmt::format(R"({{"type":"HealthCheckSuccess","port":{}}})", b);
  // Looks at the last event, not the first, because failures sent while the port was held are
  // still in the list.
  EXPECT_TRUE(test_support::wait_until([&] {
    auto seen = events.payloads("port-event");
    return !seen.empty() && seen.back() == healthy;
  })) << events.payloads("port-event").back();
  // The on-demand check binds nothing and reports success for a known service.
  events.clear();
  EXPECT_TRUE(m->port_health_check("a"));
  EXPECT_FALSE(m->port_health_check("missing"));
  // A single event proves two things: "a" was reported, and the unknown service sent nothing.
  EXPECT_EQ(events.payloads("port-event"), std::vector<std::string>{fmt::format(
                                               R"({{"type":"HealthCheckSuccess","port":{}}})", a)});
  auto json = services::port_info_json(m->entries()[0]);
  EXPECT_NE(json.find(R"("last_check":{"secs_since_epoch":)"), std::string::npos) << json;
}

TEST_F(PortManagerTest, EmbeddedServerStartsStopsAndAnnouncesAtStartup) {
  services::ServerConfig config{false, base, {1, 2}, true, {"debug"}};
  services::init_embedded_server(config);
  auto off = services::get_embedded_server();
  ASSERT_TRUE(off);
  EXPECT_THROW(
      {
        try {
          // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
          // exception and checks its type.
          services::start_embedded_server(*off);
        } catch (const services::EmbeddedServerError& e) {
          EXPECT_STREQ(e.what(), "嵌入式服务器未启用");
          throw;
        }
      },
      services::EmbeddedServerError);

  config.enabled = true;
  services::init_embedded_server(config);
  // Fetched again after the second init, since the earlier object was obtained under the disabled
  // configuration.
  auto on = services::get_embedded_server();
  EXPECT_EQ(services::start_embedded_server(*on), base);
  // Starting a running server is not an error and gives the same port again.
  EXPECT_EQ(services::start_embedded_server(*on), base);
  // Neither bound nor recorded: the manager may hand out the same port.
  EXPECT_TRUE(services::port_manager()->check_port_available(base));
  // Stops the server through a separately fetched object, then looks at the first one: the handles
  // behind both are shared, so the cleared state shows in each.
  auto copy = services::get_embedded_server();
  services::stop_embedded_server(*copy);
  {
    utils::LockGuard lock(on->shutdown_handle->mutex);
    EXPECT_FALSE(on->shutdown_handle->running.has_value());
  }
  {
    utils::LockGuard lock(on->server_port->mutex);
    EXPECT_FALSE(on->server_port->port.has_value());
  }

  // The start-up task: "frontend" takes the preferred port, the embedded server the next.
  ::setenv("ENABLE_EMBEDDED_SERVER", "true", 1);
  events.clear();
  app::resolve_startup_ports_and_embedded_server(runtime, shell);
  ::unsetenv("ENABLE_EMBEDDED_SERVER");
  EXPECT_EQ(services::port_manager()->get_service_port_info("frontend"), base);
  // The payload is the bare port number as text.
  EXPECT_EQ(events.payloads("embedded-server-started"),
            std::vector<std::string>{std::to_string(base + 1)});
  auto running = services::get_embedded_server();
  // The start-up task left this server running; it is stopped so that the next run begins without
  // one.
  services::stop_embedded_server(*running);

  ::setenv("ENABLE_EMBEDDED_SERVER", "TRUE", 1);
  // The value is compared with regard to case: "true" starts the server, "TRUE" does not.
  events.clear();
  app::resolve_startup_ports_and_embedded_server(runtime, shell);
  ::unsetenv("ENABLE_EMBEDDED_SERVER");
  EXPECT_TRUE(events.payloads("embedded-server-started").empty());
}

}  // namespace
}  // namespace quorvanta
