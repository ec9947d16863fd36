#pragma once
// The HTTP client every driver sends its requests through: a shared pool of connections,
// one overall time limit per request, verified certificates and an optional proxy.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta::models {
struct ConnectionConfig;
}

namespace quorvanta::utils {

struct HttpResponse;

// A transfer slower than `bytes_per_second` for all of `window` is ended with a time-out.
struct LowSpeedLimit {
  long bytes_per_second = 1;
  std::chrono::seconds window{30};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user name, password
  // Overrides the client's limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the body is handed over piece by piece as it arrives instead of being kept in the
  // response; returning false (or throwing) ends the transfer with an HttpError.
  std::function<bool(std::string_view)> on_body;
  // With on_body: sees the final response's status, headers and URL before its first body
  // piece; returning false (or throwing) ends the transfer with an HttpError.
  std::function<bool(const HttpResponse& head)> on_head;
  // Bounds the connecting phase alone; the overall limit still applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<LowSpeedLimit> low_speed;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Where the final response came from, after redirects.
  std::string url;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A failed request or client. what() is short and never carries a URL or a secret.
class HttpError : public std::runtime_error {
 public:
  enum class Kind { Timeout, Connect, Resolve, Proxy, Tls, Other };

  HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// A handle on one configured client; copies share the configuration and the connection pool.
// Requests may be sent from any number of threads at once.
class HttpClient {
 public:
  // Blocks until the answer is complete, the time limit has passed or the request failed.
  // Redirects are followed (at most 10, http and https only). Any status is an answer;
  // transport failures and malformed requests (scheme, method, header) throw HttpError.
  HttpResponse send(const HttpRequest& request) const;
  HttpResponse get(std::string url) const;

  // The limit of each request unless the request sets its own.
  std::chrono::milliseconds timeout() const;
  // "{type}://{host}:{port}" of the configured proxy; nothing when the client leaves proxy
  // discovery to the environment.
  const std::optional<std::string>& proxy_address() const;
  bool proxy_has_credentials() const;

  // The configuration and the idle handles with their connections, shared by copies.
  struct State;

 private:
  friend HttpClient build_http_client(const models::ConnectionConfig& config);
  friend HttpClient build_plain_http_client(std::chrono::milliseconds timeout);
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The client of one saved connection: its timeout (whole seconds, 0 ends every request at
// once with a time-out) and its proxy when one is present and enabled. Sends nothing and
// logs nothing; throws HttpError when the proxy address is not a valid URL or the client
// cannot be set up.
HttpClient build_http_client(const models::ConnectionConfig& config);

// A client without a connection: the given limit, proxies from the environment.
HttpClient build_plain_http_client(std::chrono::milliseconds timeout);

}  // namespace quorvanta::utils
