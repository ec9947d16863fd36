#pragma once
// The start-up work handed to background tasks: the video-preview server, and the front-end
// port with the optional embedded server.

#include "base/runtime.hpp"

namespace quorvanta::shell {
class Shell;
}

namespace quorvanta::app {

// Starts the video-preview server on the blocking pool and logs the outcome.
void run_video_server_startup(base::Runtime& runtime);

// Settles the front-end port and its watch, then starts the embedded server when
// ENABLE_EMBEDDED_SERVER is exactly "true" (announced with "embedded-server-started").
void resolve_startup_ports_and_embedded_server(base::Runtime& runtime, shell::Shell& shell);

}  // namespace quorvanta::app
