#pragma once
// The video-preview file server on 127.0.0.1 (route /video/{*path}, single byte ranges) and
// the start-up pruning of the preview folder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "base/runtime.hpp"

namespace quorvanta::services {

class VideoServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ports tried upwards, both ends included: 14280..=14300 unless changed here or by
// QUORVANTA_VIDEO_PORT_RANGE="first-last".
void set_video_server_port_range(std::uint16_t first, std::uint16_t last);

// The most connections served at once (64 unless changed here; 0 restores that). A connection
// over the limit is answered 503 and closed.
void set_video_server_connection_limit(std::size_t limit);

// Starts the server once per process, its connections served on the runtime's io_context
// and its file reads on the runtime's blocking pool; a running server's port is answered
// again. The server ends with the runtime.
std::uint16_t launch_video_server(base::Runtime& runtime);
// The port of the running server, or nothing.
std::optional<std::uint16_t> video_server_port();
// Stops the server and empties both slots.
void shutdown_video_server();

// Removes previews older than a day, then the oldest until 400 MiB remain when the folder
// holds more than 500 MiB. Throws VideoServerError without a home folder.
void cleanup_video_previews();

}  // namespace quorvanta::services
