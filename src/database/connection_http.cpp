/*
 * Builds the HTTP client for a connection from its configured timeouts and, when enabled, its
 * proxy.
 */
#include "database/connection_http.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvanta::database {

std::chrono::milliseconds connect_timeout_of(const models::ConnectionConfig& config) {
  return utils::seconds_limit(config.connection_timeout);
}

utils::HttpClient build_http_client(const models::ConnectionConfig& config) {
  // Stays empty when the proxy is missing or disabled, so a disabled entry's host and port are
  // ignored.
  std::optional<utils::HttpProxy> proxy;
  if (config.proxy_config && config.proxy_config->enabled) {
    const models::ProxyConfig& p = *config.proxy_config;
    proxy.emplace();
    proxy->address = fmt::format("{}://{}:{}", json::enum_name(p.proxy_type), p.host, p.port);
    proxy->port = p.port;
    // A username without a password, or the reverse, sets no credentials.
    if (p.username && p.password) proxy->credentials.emplace(*p.username, *p.password);
  }
  return utils::build_proxied_http_client(utils::seconds_limit(config.timeout),
                                          connect_timeout_of(config), std::move(proxy));
}

}  // namespace quorvanta::database
