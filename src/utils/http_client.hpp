#pragma once
// The HTTP client every driver sends its requests through: a shared pool of connections,
// a limit on connecting and one on the whole request, verified certificates and an optional
// proxy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta::utils {

// The moment by which a piece of work must have ended, whatever it still has to send.
using Deadline = std::chrono::steady_clock::time_point;
struct HttpResponse;

// A transfer slower than `bytes_per_second` for all of `window` is ended with a time-out.
struct LowSpeedLimit {
  long bytes_per_second = 1;
  std::chrono::seconds window{30};
};

// The proxy every request of a client goes through.
struct HttpProxy {
  std::string address;  // "{scheme}://{host}:{port}"
  std::uint16_t port = 0;
  std::optional<std::pair<std::string, std::string>> credentials;  // user and password
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of `body` when set, without a copy: the text must outlive send().
  std::optional<std::string_view> body_view;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user name, password
  // Overrides the client's limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Ends the request by then even when its limit is longer: the transfer is aborted and its
  // connection closed. A deadline already passed sends nothing.
  std::optional<Deadline> deadline;
  // When set, the body is handed over piece by piece as it arrives instead of being kept in the
  // response; returning false (or throwing) ends the transfer with an HttpError.
  std::function<bool(std::string_view)> on_body;
  // With on_body: only the body of an answer with a 2xx status goes to on_body; the body of any
  // other answer is kept in the response as without on_body.
  bool on_body_success_only = false;
  // Overrides the client's redirect handling: 0 answers a redirect as it is (its status and
  // redirect_url); N follows at most N (http and https only) and fails on one more. Not
  // combined with on_body.
  std::optional<unsigned> max_redirects;
  // With max_redirects: once a redirect leads to another scheme, host or port, the headers
  // and basic_auth of the request are no longer sent.
  bool headers_for_origin_only = false;
  // Log lines about this request show "scheme://host:port" only, never the path.
  bool log_origin_only = false;

  // A request body read piece by piece instead of `body`: `body_size` bytes in all, each call
  // filling at most the given span and answering how many bytes it wrote (0 only at the end).
  // Throwing ends the transfer with an HttpError.
  std::function<std::size_t(char*, std::size_t)> body_source;
  std::uint64_t body_size = 0;

  bool follow_redirects = true;
  // An answer whose announced or received body is longer ends with an HttpError of kind
  // TooLarge before more of it is read.
  std::optional<std::uint64_t> max_body_size;
  // With on_body: sees the final response's status, headers and URL before its first body
  // piece; returning false (or throwing) ends the transfer with an HttpError.
  std::function<bool(const HttpResponse& head)> on_head;
  // Bounds the connecting phase alone (instead of the client's limit); the overall limit still
  // applies. A transfer below `low_speed` ends with an HttpError of kind Timeout.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<LowSpeedLimit> low_speed;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The absolute target of a redirect that was not followed.
  std::optional<std::string> redirect_url;
  // Where the final response came from, after redirects.
  std::string url;

  // A 2xx status.
  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8, decoded by the charset its Content-Type declares (UTF-8 when it
  // declares none or one that is not known); bytes that do not decode become U+FFFD.
  std::string text() const;
};

// The standard reason phrase of a status code ("Not Found"); nothing for a code without one.
std::optional<std::string_view> reason_phrase(long status);
// "200 OK", "400 Bad Request": the status number and its reason phrase, when it has one.
std::string http_status_text(long status);
// "scheme://host:port" of an http or https URL, lower case (the port only when the URL gives
// one); nothing when the text is not such a URL.
std::optional<std::string> url_origin(std::string_view url);

// Whether a request to the URL asks for a compressed answer. Not for loopback and link-local
// hosts (127.0.0.0/8, ::1, fe80::/10, 169.254.0.0/16, "localhost" and its subdomains), where
// compressing costs the server more than the transfer it saves; for every other host, yes. The
// environment variable QUORVANTA_HTTP_COMPRESSION set to "always" or "never" overrides the rule.
// A request whose headers carry their own Accept-Encoding sends that one.
bool asks_for_compression(std::string_view url);

// A failed request or client. what() is short and never carries a URL or a secret.
class HttpError : public std::runtime_error {
 public:
  // Refused and Unreachable are the connection failures whose cause the system reported;
  // Connect is any other failure to connect.
  enum class Kind { Timeout, Refused, Unreachable, Connect, Resolve, Proxy, Tls, TooLarge, Other };

  HttpError(Kind kind, const std::string& message, bool answered = false)
      : std::runtime_error(message), kind_(kind), answered_(answered) {}
  Kind kind() const noexcept { return kind_; }
  // True when the failure came after the status line of an answer had arrived.
  bool answered() const noexcept { return answered_; }

 private:
  Kind kind_;
  bool answered_;
};

// The kind of the transport failure behind an error: the error itself when it is an HttpError,
// else the first HttpError nested under it (std::throw_with_nested), however deep.
std::optional<HttpError::Kind> transport_failure_kind(const std::exception& error);

// A handle on one configured client; copies share the configuration and the connection pool.
// Requests may be sent from any number of threads at once.
class HttpClient {
 public:
  // Blocks until the answer is complete, the time limit has passed or the request failed.
  // Redirects are followed (at most 10, http and https only) unless the request says
  // otherwise. Any status is an answer; transport failures and malformed requests (scheme,
  // method, header name that is not a token, control characters other than tab in a value)
  // throw HttpError; an answer whose header block is larger than the client takes throws one
  // of kind TooLarge. When the calling thread's work is cancelled (utils/cancellation) the
  // transfer ends at once, its connection closed, and utils::Cancelled is thrown.
  HttpResponse send(const HttpRequest& request) const;
  HttpResponse get(std::string url) const;

  // The limit of each request unless the request sets its own.
  std::chrono::milliseconds timeout() const;
  // The limit of the connecting phase (name lookup, TCP and TLS handshakes, proxy); never
  // longer than the request's own. Zero: only the request's limit.
  std::chrono::milliseconds connect_timeout() const;
  // "{type}://{host}:{port}" of the configured proxy; nothing when the client leaves proxy
  // discovery to the environment.
  const std::optional<std::string>& proxy_address() const;
  bool proxy_has_credentials() const;

  // The configuration and the idle handles with their connections, shared by copies.
  struct State;

 private:
  friend HttpClient build_proxied_http_client(std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds connect_timeout,
                                              std::optional<HttpProxy> proxy);
  friend HttpClient build_plain_http_client(std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds connect_timeout);
  HttpResponse send_following(const HttpRequest& request) const;
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A client with these limits that sends every request through the proxy, or, without one,
// leaves proxy discovery to the environment. Sends nothing and logs nothing; throws HttpError
// when the proxy address is not a valid URL or the client cannot be set up.
HttpClient build_proxied_http_client(std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds connect_timeout,
                                     std::optional<HttpProxy> proxy);

// A client without a connection's proxy: the given limits, proxies from the environment.
HttpClient build_plain_http_client(std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds connect_timeout = {});

// Whole seconds as a limit; counts too large for the clock saturate.
std::chrono::milliseconds seconds_limit(std::uint64_t seconds);

}  // namespace quorvanta::utils
