#pragma once
// The responder of tests/peers/thrift on a free loopback port: an IoTDB-shaped Thrift server,
// or one of the other things an open port may be (a web server, a port that closes at once,
// an HTTP/2-only server).

#include <memory>
#include <string>

#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"

namespace quorvanta::peers {

class PortResponder {
 public:
  explicit PortResponder(const std::string& mode) : port_(free_loopback_port()) {
    const std::string script =
        std::string(QV_SOURCE_DIR) + "/tests/peers/thrift/iotdb_responder.py";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{python(), script, "--port", std::to_string(port_), "--mode", mode},
        dir_.home_env(), dir_ / "responder.log");
    process_->wait_for_port(port_);
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->log_text(); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvanta::peers
