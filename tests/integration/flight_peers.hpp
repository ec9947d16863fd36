#pragma once
// The Flight SQL peer of the integration tests (tests/peers/flight): gRPC and the 3.x HTTP
// routes on one free loopback port, with its files in a temporary folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/influxdb/flight_sql.hpp"
#include "integration/peer_support.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::peers {

inline constexpr const char* kFlightToken = "flight-token";
inline constexpr const char* kFlightDatabase = "flightdb";

// How the peer runs: authentication on or off, or a port that accepts and never answers.
enum class FlightMode { Auth, NoAuth, Silent };

class FlightPeer {
 public:
  explicit FlightPeer(FlightMode mode = FlightMode::Auth)
      : mode_(mode), port_(free_loopback_port()) {
    if (!std::filesystem::exists(std::string(QV_SOURCE_DIR) +
                                 "/tests/peers/node_modules/@grpc/grpc-js/package.json"))
      throw std::runtime_error("@grpc/grpc-js is not installed: run scripts/install-deps");
    start();
  }

  // Stops the server; its port stays closed until start() runs it again on the same port.
  void stop() {
    process_->stop();
    process_.reset();
  }
  // Starts the server and waits until its port takes connections.
  void start() {
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/peers/flight/flight_server.js";
    std::vector<std::string> argv{"/usr/bin/node",       script,         "--port",
                                  std::to_string(port_), "--token",      kFlightToken,
                                  "--database",          kFlightDatabase};
    if (mode_ == FlightMode::NoAuth) argv.insert(argv.end(), {"--auth", "off"});
    if (mode_ == FlightMode::Silent) argv.emplace_back("--silent");
    process_ = std::make_unique<ChildProcess>(argv, dir_.home_env(), dir_ / "flight.log");
    process_->wait_for_port(port_, std::chrono::seconds(30));
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // Client options for this peer with its token and database and the given call limit.
  database::influxdb::FlightSqlOptions options(
      std::chrono::milliseconds call_timeout = std::chrono::seconds(10)) const {
    database::influxdb::FlightSqlOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.token = kFlightToken;
    o.database = kFlightDatabase;
    o.call_timeout = call_timeout;
    o.connect_timeout = std::chrono::seconds(10);
    return o;
  }

  // Every HTTP request and gRPC call the peer received, in order.
  boost::json::array received() const { return get("/__requests").as_array(); }
  // The TCP connections that spoke gRPC so far.
  std::int64_t grpc_connections() const { return get("/__connections").at("grpc").as_int64(); }

  std::string log_text() const { return process_->log_text(); }

 private:
  boost::json::value get(std::string_view path) const {
    utils::HttpRequest r;
    r.url = url(path);
    const auto answer = utils::build_plain_http_client(std::chrono::seconds(10)).send(r);
    if (answer.status != 200) throw std::runtime_error("flight peer: " + answer.body);
    return boost::json::parse(answer.body);
  }

  TempDir dir_;
  FlightMode mode_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvanta::peers
