#pragma once
// The embedded server: a background task given a loopback port through the port manager; it
// announces its features and waits until it is told to stop. It binds nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utils/json/record.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

class EmbeddedServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerConfig {
  bool enabled = false;
  std::uint16_t preferred_port = 0;
  std::vector<std::uint16_t> port_range;  // kept, never read
  bool auto_start = false;                // kept, never read
  std::vector<std::string> features;
};

// The configuration start-up uses.
ServerConfig startup_server_config();

// The stop signal of one running task: signalled when sent or when the last holder drops it.
class ShutdownSender;

struct EmbeddedServer {
  struct Running {
    std::shared_ptr<ShutdownSender> sender;
    std::uint16_t port = 0;
  };
  struct Handle {
    utils::Mutex mutex;
    std::optional<Running> running QV_GUARDED_BY(mutex);
  };
  struct Port {
    utils::Mutex mutex;
    std::optional<std::uint16_t> port QV_GUARDED_BY(mutex);
  };
  ServerConfig config;
  std::shared_ptr<Handle> shutdown_handle = std::make_shared<Handle>();
  std::shared_ptr<Port> server_port = std::make_shared<Port>();
};

void init_embedded_server(ServerConfig config);
std::optional<EmbeddedServer> get_embedded_server();
// Throws EmbeddedServerError ("嵌入式服务器未启用") or PortError.
std::uint16_t start_embedded_server(EmbeddedServer& server);
void stop_embedded_server(EmbeddedServer& server);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::ServerConfig);
