#pragma once
// The HTTP client of one saved connection, from its limits and its proxy.

#include <chrono>

#include "models/connection.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database {

// Its timeout (whole seconds, 0 ends every request at once with a time-out), its
// connectionTimeout for connecting (0: no limit of its own) and its proxy when one is present
// and enabled. Sends nothing and logs nothing; throws utils::HttpError when the proxy address
// is not a valid URL or the client cannot be set up.
utils::HttpClient build_http_client(const models::ConnectionConfig& config);

// The connecting limit of a connection's requests: its connectionTimeout.
std::chrono::milliseconds connect_timeout_of(const models::ConnectionConfig& config);

}  // namespace quorvanta::database
