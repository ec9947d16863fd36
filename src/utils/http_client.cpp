#include "utils/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "models/connection.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::utils::http_client");

namespace quorvanta::utils {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void ensure_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK)
    throw HttpError(HttpError::Kind::Other,
                    fmt::format("HTTP client could not be set up: {}", curl_easy_strerror(result)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    throw HttpError(HttpError::Kind::Other, "HTTP client could not be set up: no TLS support");
}

Easy new_handle() {
  Easy handle(curl_easy_init());
  if (!handle) throw HttpError(HttpError::Kind::Other, "HTTP client could not be set up");
  return handle;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Replaces the user information of every "scheme://user:password@host" in the text.
std::string redact_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    const std::size_t end = text.find_first_of("/?# \t\r\n\"'", start);
    const std::string_view authority =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out.append(text.substr(pos, start - pos));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = start + authority.size();
  }
  out.append(text.substr(pos));
  return out;
}

// What a log line may show of a request target: scheme, host, port and path.
std::string loggable_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "<invalid URL>";
  std::string out = fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host_and_port());
  out.append(parsed->encoded_path());
  return out;
}

// The scheme of an absolute http or https URL; throws otherwise.
void check_scheme(const std::string& url) {
  const std::size_t sep = url.find("://");
  const std::string_view scheme = std::string_view(url).substr(0, sep);
  const bool well_formed =
      sep != std::string::npos && !scheme.empty() &&
      std::isalpha(static_cast<unsigned char>(scheme.front())) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!well_formed) throw HttpError(HttpError::Kind::Other, "invalid request URL");
  if (!iequals(scheme, "http") && !iequals(scheme, "https"))
    throw HttpError(HttpError::Kind::Other,
                    fmt::format("unsupported URL scheme {}", text::debug_quote(scheme)));
}

HttpError::Kind classify(CURLcode code, bool configured_proxy) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpError::Kind::Resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return HttpError::Kind::Proxy;
    case CURLE_COULDNT_CONNECT:
      // With a configured proxy the only connection made is the one to the proxy.
      return configured_proxy ? HttpError::Kind::Proxy : HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Other;
  }
}

// The answer as it arrives; headers restart with every status line (redirects, 100 Continue).
struct Collector {
  HttpResponse response;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<bool(const HttpResponse&)>* head_sink = nullptr;
  CURL* handle = nullptr;
  bool head_seen = false;

  // Status and URL of the response being received.
  void take_status() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
      response.url = url;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* collector = static_cast<Collector*>(self);
    const std::size_t n = size * count;
    if (collector->sink == nullptr) {
      collector->response.body.append(data, n);
      return n;
    }
    try {
      if (!collector->head_seen) {
        collector->head_seen = true;
        collector->take_status();
        if (collector->head_sink != nullptr && !(*collector->head_sink)(collector->response))
          return 0;
      }
      return (*collector->sink)(std::string_view(data, n)) ? n : 0;
    } catch (...) {
      return 0;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& headers = static_cast<Collector*>(self)->response.headers;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!headers.empty()) {
        headers.back().second.push_back(' ');
        headers.back().second.append(trim(line));
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }
};

void check(CURLcode code) {
  if (code != CURLE_OK)
    throw HttpError(HttpError::Kind::Other,
                    fmt::format("HTTP client option refused: {}", curl_easy_strerror(code)));
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  check(curl_easy_setopt(handle, option, value));
}

long clamp_ms(std::chrono::milliseconds limit) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
      limit.count(), 0, std::numeric_limits<long>::max()));
}

}  // namespace

struct HttpClient::State {
  std::chrono::milliseconds timeout{0};
  std::optional<std::string> proxy;
  std::optional<std::pair<std::string, std::string>> proxy_credentials;

  std::mutex mutex;
  std::vector<Easy> idle;

  Easy acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Easy handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return new_handle();
  }

  void release(Easy handle) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  void configure(CURL* handle, const HttpRequest& request, long limit_ms, curl_slist* headers,
                 Collector& collector, char* error_buffer) const;
};

void HttpClient::State::configure(CURL* h, const HttpRequest& request, long limit_ms,
                                  curl_slist* headers, Collector& collector,
                                  char* error_buffer) const {
  set(h, CURLOPT_ERRORBUFFER, error_buffer);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  // One limit for the whole request, the connecting phase included unless the request bounds
  // that phase on its own.
  set(h, CURLOPT_TIMEOUT_MS, limit_ms);
  set(h, CURLOPT_CONNECTTIMEOUT_MS,
      request.connect_timeout ? std::min(limit_ms, std::max(1L, clamp_ms(*request.connect_timeout)))
                              : limit_ms);
  if (request.low_speed) {
    set(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.low_speed->bytes_per_second));
    set(h, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(
            std::max<std::chrono::seconds::rep>(1, request.low_speed->window.count())));
  }

  if (proxy) {
    set(h, CURLOPT_PROXY, proxy->c_str());
    set(h, CURLOPT_NOPROXY, "");
    if (proxy_credentials) {
      set(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      set(h, CURLOPT_PROXYUSERNAME, proxy_credentials->first.c_str());
      set(h, CURLOPT_PROXYPASSWORD, proxy_credentials->second.c_str());
    }
  }
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (request.basic_auth) {
    set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    set(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }

  const std::string& method = request.method;
  if (method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty()) {
    set(h, CURLOPT_POST, 1L);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  set(h, CURLOPT_HTTPHEADER, headers);

  set(h, CURLOPT_WRITEFUNCTION, &Collector::on_body);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&collector));
  set(h, CURLOPT_HEADERFUNCTION, &Collector::on_header);
  set(h, CURLOPT_HEADERDATA, static_cast<void*>(&collector));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::chrono::milliseconds HttpClient::timeout() const {
  return state_->timeout;
}
const std::optional<std::string>& HttpClient::proxy_address() const {
  return state_->proxy;
}
bool HttpClient::proxy_has_credentials() const {
  return state_->proxy_credentials.has_value();
}

HttpResponse HttpClient::get(std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  return send(request);
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  const std::chrono::milliseconds limit = request.timeout.value_or(state_->timeout);
  if (limit.count() <= 0)
    throw HttpError(HttpError::Kind::Timeout, fmt::format("request timed out after {} ms",
                                                          std::max<long long>(0, limit.count())));
  check_scheme(request.url);
  if (!is_token(request.method)) throw HttpError(HttpError::Kind::Other, "invalid HTTP method");

  curl_slist* raw = nullptr;
  Slist headers;
  const auto append = [&](const std::string& line) {
    raw = curl_slist_append(headers.get(), line.c_str());
    if (raw == nullptr) throw HttpError(HttpError::Kind::Other, "out of memory");
    if (!headers) headers.reset(raw);
  };
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || value.find_first_of("\r\n") != std::string::npos)
      throw HttpError(HttpError::Kind::Other,
                      fmt::format("invalid HTTP header {}", text::debug_quote(name)));
    has_expect = has_expect || iequals(name, "Expect");
    has_content_type = has_content_type || iequals(name, "Content-Type");
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip, and no form content type the caller did not ask for.
  if (!has_expect) append("Expect:");
  if (!has_content_type) append("Content-Type:");

  Easy handle = state_->acquire();
  curl_easy_reset(handle.get());
  Collector collector;
  collector.handle = handle.get();
  if (request.on_body) collector.sink = &request.on_body;
  if (request.on_head) collector.head_sink = &request.on_head;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto started = Clock::now();
  CURLcode code;
  try {
    state_->configure(handle.get(), request, clamp_ms(limit), headers.get(), collector,
                      error_buffer);
    code = curl_easy_perform(handle.get());
  } catch (...) {
    state_->release(std::move(handle));
    throw;
  }
  collector.take_status();
  const long status = collector.response.status;
  // The handle keeps its connections for the next request; drop what points at this one.
  curl_easy_reset(handle.get());
  state_->release(std::move(handle));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  if (code != CURLE_OK) {
    std::string_view detail = trim(error_buffer);
    if (detail.empty()) detail = curl_easy_strerror(code);
    HttpError error(classify(code, state_->proxy.has_value()), redact_userinfo(detail));
    QLOG_DEBUG("{} {} failed after {} ms: {}", request.method, loggable_target(request.url),
               elapsed, error.what());
    throw error;
  }
  QLOG_TRACE("{} {} -> {} in {} ms", request.method, loggable_target(request.url), status, elapsed);
  collector.response.status = status;
  return std::move(collector.response);
}

namespace {

std::shared_ptr<HttpClient::State> new_state(std::chrono::milliseconds timeout) {
  ensure_curl();
  auto state = std::make_shared<HttpClient::State>();
  state->timeout = timeout;
  state->idle.push_back(new_handle());
  return state;
}

// True when the text is a URL of scheme, host and port alone, as libcurl will read it.
bool valid_proxy_address(const std::string& address, std::uint16_t port) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() ||
      parsed->encoded_host().empty() || parsed->port() != std::to_string(port) ||
      !parsed->encoded_path().empty() || parsed->has_query() || parsed->has_fragment())
    return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  return url && curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
                    CURLUE_OK;
}

}  // namespace

HttpClient build_http_client(const models::ConnectionConfig& config) {
  constexpr std::uint64_t max_seconds =
      static_cast<std::uint64_t>(std::numeric_limits<long>::max() / 1000);
  const auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(config.timeout, max_seconds) * 1000));

  std::optional<std::string> proxy;
  std::optional<std::pair<std::string, std::string>> credentials;
  if (config.proxy_config && config.proxy_config->enabled) {
    const models::ProxyConfig& p = *config.proxy_config;
    std::string address = fmt::format("{}://{}:{}", json::enum_name(p.proxy_type), p.host, p.port);
    ensure_curl();
    if (!valid_proxy_address(address, p.port))
      throw HttpError(HttpError::Kind::Proxy,
                      fmt::format("invalid proxy address {}", text::debug_quote(address)));
    proxy = std::move(address);
    if (p.username && p.password) credentials.emplace(*p.username, *p.password);
  }

  auto state = new_state(timeout);
  state->proxy = std::move(proxy);
  state->proxy_credentials = std::move(credentials);
  return HttpClient(std::move(state));
}

HttpClient build_plain_http_client(std::chrono::milliseconds timeout) {
  return HttpClient(new_state(std::max(timeout, std::chrono::milliseconds(0))));
}

}  // namespace quorvanta::utils
