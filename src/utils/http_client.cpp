#include "utils/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "utils/cancellation.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::utils::http_client");

namespace quorvanta::utils {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";
// The most a response's header block may hold, all its lines together.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{256} << 10;
constexpr const char* kHeaderTooLarge = "the server's response header is too large";

// libcurl's functions, from the library loaded the first time the program makes a request: a
// program that makes none maps none of it, nor the TLS, Kerberos and LDAP libraries it needs.
// The library is found as the dynamic loader finds any library the program links.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The library of the ABI the program is built against.
constexpr const char* kCurlLibrary = "libcurl.so.4";

Curl load_curl() {
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    throw HttpError(HttpError::Kind::Other,
                    fmt::format("HTTP client could not be set up: {}", why ? why : kCurlLibrary));
  }
  Curl api{};
  bool complete = true;
  auto bind = [&](auto& function, const char* name) {
    function =
        reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    complete = complete && function != nullptr;
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.version_info, "curl_version_info");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_strerror, "curl_multi_strerror");
  if (!complete)
    throw HttpError(
        HttpError::Kind::Other,
        fmt::format("HTTP client could not be set up: {} lacks a function", kCurlLibrary));
  return api;
}

// Loads libcurl on the first call; a failed load is tried again on the next.
const Curl& curl() {
  static const Curl api = load_curl();
  return api;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl().multi_cleanup(handle); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// A transfer handle and the one it runs in, which keeps its connections for the next request.
// The request runs in the handle's own loop so that a cancel can wake it at once.
struct Handle {
  Multi multi;
  Easy easy;  // goes first, out of its loop already
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

void ensure_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl().global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK)
    throw HttpError(HttpError::Kind::Other, fmt::format("HTTP client could not be set up: {}",
                                                        curl().easy_strerror(result)));
  const curl_version_info_data* info = curl().version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    throw HttpError(HttpError::Kind::Other, "HTTP client could not be set up: no TLS support");
}

Handle new_handle() {
  ensure_curl();
  Handle handle{Multi(curl().multi_init()), Easy(curl().easy_init())};
  if (!handle.easy || !handle.multi)
    throw HttpError(HttpError::Kind::Other, "HTTP client could not be set up");
  return handle;
}

// The longest wait between two looks at a transfer; a cancel wakes the wait at once.
constexpr int kPollMs = 1000;

// Runs the transfer to its end, or until the token is cancelled: the transfer is then taken
// out of its loop half done, which closes its connection. Answers the transfer's result, or
// nothing when it was cancelled.
std::optional<CURLcode> perform(const Handle& handle, const CancelToken& token) {
  CURL* easy = handle.easy.get();
  CURLM* multi = handle.multi.get();
  if (const CURLMcode added = curl().multi_add_handle(multi, easy); added != CURLM_OK)
    throw HttpError(HttpError::Kind::Other,
                    fmt::format("HTTP client could not start: {}", curl().multi_strerror(added)));
  CURLMcode failure = CURLM_OK;
  bool stopped = false;
  {
    const CancelWatch wake(token, [multi] { curl().multi_wakeup(multi); });
    for (int running = 1;;) {
      failure = curl().multi_perform(multi, &running);
      if (failure != CURLM_OK || running == 0) break;
      if (token.stop_requested()) {
        stopped = true;
        break;
      }
      failure = curl().multi_poll(multi, nullptr, 0, kPollMs, nullptr);
      if (failure != CURLM_OK) break;
    }
  }
  std::optional<CURLcode> result;
  if (!stopped && failure == CURLM_OK) {
    int left = 0;
    while (const CURLMsg* message = curl().multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
        result = message->data.result;
  }
  curl().multi_remove_handle(multi, easy);
  if (stopped) return std::nullopt;
  if (failure != CURLM_OK)
    throw HttpError(HttpError::Kind::Other,
                    fmt::format("HTTP client failed: {}", curl().multi_strerror(failure)));
  return result.value_or(CURLE_GOT_NOTHING);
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

// What a log line may show of a request.
std::string loggable_target(const HttpRequest& request) {
  if (!request.log_origin_only) return loggable_target(request.url);
  return url_origin(request.url).value_or("<invalid URL>");
}

// Bytes no header value may hold: NUL, the other control characters except tab, and DEL.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

// The system's cause of a failed connection attempt, as the transfer recorded it.
HttpError::Kind connect_failure(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return HttpError::Kind::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return HttpError::Kind::Unreachable;
    case ETIMEDOUT:
      return HttpError::Kind::Timeout;
    default:
      return HttpError::Kind::Connect;
  }
}

HttpError::Kind classify(CURLcode code, bool configured_proxy, long os_errno) {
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
      return configured_proxy ? HttpError::Kind::Proxy : connect_failure(os_errno);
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
  const HttpRequest* request = nullptr;
  std::uint64_t received = 0;
  std::uint64_t header_bytes = 0;  // of the response being received
  bool answered = false;
  bool too_large = false;
  bool header_too_large = false;

  bool over_limit(std::uint64_t size) {
    if (!request->max_body_size || size <= *request->max_body_size) return false;
    too_large = true;
    return true;
  }

  const std::function<bool(const HttpResponse&)>* head_sink = nullptr;
  CURL* handle = nullptr;
  bool head_seen = false;

  // Status and URL of the response being received.
  void take_status() {
    long status = 0;
    curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    char* url = nullptr;
    if (curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
      response.url = url;
  }
  bool sink_success_only = false;
  long status = 0;  // of the latest status line

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* collector = static_cast<Collector*>(self);
    const std::size_t n = size * count;
    collector->received += n;
    if (collector->over_limit(collector->received)) return 0;
    if (collector->sink == nullptr ||
        (collector->sink_success_only && (collector->status < 200 || collector->status > 299))) {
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
    auto* collector = static_cast<Collector*>(self);
    auto& headers = collector->response.headers;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) collector->header_bytes = 0;
    collector->header_bytes += line.size();
    if (collector->header_bytes > kMaxHeaderBytes) {
      collector->header_too_large = true;
      return 0;
    }
    if (line.starts_with("HTTP/")) {
      headers.clear();
      collector->answered = true;
      const std::size_t space = line.find(' ');
      long code = 0;
      for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i)
        code = code * 10 + (line[i] - '0');
      static_cast<Collector*>(self)->status = code;
    } else if (trim(line).empty()) {
      // The end of one header block: an announced body over the limit is not read.
      for (const auto& [name, value] : headers) {
        if (!iequals(name, "Content-Length")) continue;
        std::uint64_t announced = 0;
        const auto [end, ec] =
            std::from_chars(value.data(), value.data() + value.size(), announced);
        if (ec == std::errc() && end == value.data() + value.size() &&
            collector->over_limit(announced))
          return 0;
      }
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

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* collector = static_cast<Collector*>(self);
    try {
      return collector->request->body_source(buffer, size * count);
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }
};

void check(CURLcode code) {
  if (code != CURLE_OK)
    throw HttpError(HttpError::Kind::Other,
                    fmt::format("HTTP client option refused: {}", curl().easy_strerror(code)));
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  check(curl().easy_setopt(handle, option, value));
}

long clamp_ms(std::chrono::milliseconds limit) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
      limit.count(), 0, std::numeric_limits<long>::max()));
}

}  // namespace

struct HttpClient::State {
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::optional<std::string> proxy;
  std::optional<std::pair<std::string, std::string>> proxy_credentials;

  Mutex mutex;
  std::vector<Handle> idle QV_GUARDED_BY(mutex);

  Handle acquire() {
    {
      LockGuard lock(mutex);
      if (!idle.empty()) {
        Handle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return new_handle();
  }

  void release(Handle handle) {
    LockGuard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  void configure(CURL* handle, const HttpRequest& request, std::chrono::milliseconds limit,
                 curl_slist* headers, Collector& collector, char* error_buffer) const;
};

void HttpClient::State::configure(CURL* h, const HttpRequest& request,
                                  std::chrono::milliseconds limit, curl_slist* headers,
                                  Collector& collector, char* error_buffer) const {
  set(h, CURLOPT_ERRORBUFFER, error_buffer);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as built: no dot segments are squashed.
  set(h, CURLOPT_PATH_AS_IS, 1L);
  set(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  // A request with its own redirect limit is followed hop by hop by send_following.
  set(h, CURLOPT_FOLLOWLOCATION, request.max_redirects || !request.follow_redirects ? 0L : 1L);
  set(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  // The whole request, the connecting phase included, ends at the limit; connecting alone may
  // take no longer than its own limit (the request's, else the client's). At either the
  // transfer is aborted and its connection closed.
  set(h, CURLOPT_TIMEOUT_MS, clamp_ms(limit));
  const std::chrono::milliseconds connecting =
      request.connect_timeout ? std::max(*request.connect_timeout, std::chrono::milliseconds(1))
                              : connect_timeout;
  set(h, CURLOPT_CONNECTTIMEOUT_MS,
      clamp_ms(connecting.count() > 0 ? std::min(connecting, limit) : limit));
  if (request.low_speed) {
    set(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.low_speed->bytes_per_second));
    set(h, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::clamp<std::chrono::seconds::rep>(
            request.low_speed->window.count(), 1, std::numeric_limits<long>::max())));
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
  const std::string_view body = request.body_view ? *request.body_view : request.body;
  if (request.body_source) {
    set(h, CURLOPT_UPLOAD, 1L);
    set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    set(h, CURLOPT_READFUNCTION, &Collector::on_read);
    set(h, CURLOPT_READDATA, static_cast<void*>(&collector));
    if (method != "PUT") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
    set(h, CURLOPT_POST, 1L);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(h, CURLOPT_POSTFIELDS, body.data());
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

std::optional<HttpError::Kind> transport_failure_kind(const std::exception& error) {
  if (const auto* http = dynamic_cast<const HttpError*>(&error)) return http->kind();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    return transport_failure_kind(inner);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::string HttpResponse::text() const {
  std::string charset;
  if (auto type = header("Content-Type")) {
    std::string_view rest(*type);
    for (std::size_t semicolon; (semicolon = rest.find(';')) != std::string_view::npos;) {
      rest.remove_prefix(semicolon + 1);
      const std::string_view parameter = trim(rest.substr(0, rest.find(';')));
      const std::size_t equals = parameter.find('=');
      if (equals == std::string_view::npos ||
          !iequals(trim(parameter.substr(0, equals)), "charset"))
        continue;
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      charset.assign(value);
      break;
    }
  }
  return text::decode_to_utf8(body, charset);
}

std::optional<std::string_view> reason_phrase(long status) {
  static const std::map<long, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  if (it == kPhrases.end()) return std::nullopt;
  return it->second;
}

std::string http_status_text(long status) {
  const std::optional<std::string_view> reason = reason_phrase(status);
  std::string text = std::to_string(status);
  if (reason) {
    text += ' ';
    text += *reason;
  }
  return text;
}

bool asks_for_compression(std::string_view url) {
  if (const char* setting = std::getenv("QUORVANTA_HTTP_COMPRESSION")) {
    if (iequals(setting, "always")) return true;
    if (iequals(setting, "never")) return false;
  }
  // A zone in an IPv6 literal ("[fe80::1%25eth0]") is not read by the URL parser; the address
  // alone says where the host is.
  std::string without_zone(url);
  if (const std::size_t open = without_zone.find("://["); open != std::string::npos) {
    const std::size_t close = without_zone.find(']', open);
    const std::size_t zone = without_zone.find("%25", open);
    if (close != std::string::npos && zone < close) without_zone.erase(zone, close - zone);
  }
  auto parsed = boost::urls::parse_uri(without_zone);
  if (!parsed) return true;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = parsed->host_ipv4_address().to_bytes();
      return !(bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254));
    }
    case boost::urls::host_type::ipv6: {
      const boost::urls::ipv6_address address = parsed->host_ipv6_address();
      if (address.is_loopback()) return false;
      const auto bytes = address.to_bytes();
      if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;
      if (address.is_v4_mapped())
        return !(bytes[12] == 127 || (bytes[12] == 169 && bytes[13] == 254));
      return true;
    }
    case boost::urls::host_type::name: {
      std::string host = text::to_lower(parsed->host());
      if (!host.empty() && host.back() == '.') host.pop_back();
      return !(host == "localhost" || host.ends_with(".localhost"));
    }
    default:
      return true;
  }
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  if (!iequals(parsed->scheme(), "http") && !iequals(parsed->scheme(), "https"))
    return std::nullopt;
  std::string out = fmt::format("{}://{}", text::to_lower(parsed->scheme()),
                                text::to_lower(parsed->encoded_host()));
  if (parsed->has_port()) out += fmt::format(":{}", parsed->port());
  return out;
}

std::chrono::milliseconds HttpClient::timeout() const {
  return state_->timeout;
}
std::chrono::milliseconds HttpClient::connect_timeout() const {
  return state_->connect_timeout;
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

HttpResponse HttpClient::send_following(const HttpRequest& request) const {
  if (request.on_body)
    throw HttpError(HttpError::Kind::Other, "a streamed request does not follow redirects");
  const unsigned most = *request.max_redirects;
  const std::chrono::milliseconds limit = request.timeout.value_or(state_->timeout);
  const auto deadline = Clock::now() + limit;
  const std::optional<std::string> origin = url_origin(request.url);
  HttpRequest hop = request;
  hop.max_redirects = 0;
  for (unsigned followed = 0;; ++followed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (followed > 0 && left.count() <= 0)
      throw HttpError(HttpError::Kind::Timeout,
                      fmt::format("request timed out after {} ms", limit.count()));
    hop.timeout = followed == 0 ? limit : left;
    HttpResponse response = send(hop);
    if (!is_redirect(response.status) || !response.redirect_url) return response;
    if (followed == most)
      throw HttpError(HttpError::Kind::Other,
                      fmt::format("too many redirects (more than {})", most));
    check_scheme(*response.redirect_url);
    const bool to_get =
        response.status == 303 ||
        ((response.status == 301 || response.status == 302) && hop.method == "POST");
    if (to_get && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.body_view.reset();
      std::erase_if(hop.headers, [](const auto& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length");
      });
    }
    if (request.headers_for_origin_only && url_origin(*response.redirect_url) != origin) {
      hop.headers.clear();
      hop.basic_auth.reset();
    }
    hop.url = std::move(*response.redirect_url);
  }
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  if (request.max_redirects && *request.max_redirects > 0) return send_following(request);
  std::chrono::milliseconds limit = request.timeout.value_or(state_->timeout);
  if (request.deadline) {
    // Rounded up, so that a request cut at its deadline has not ended a moment before it.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now());
    limit = std::min(limit, left);
  }
  if (limit.count() <= 0)
    throw HttpError(HttpError::Kind::Timeout, fmt::format("request timed out after {} ms",
                                                          std::max<long long>(0, limit.count())));
  const CancelToken cancel = current_cancellation();
  if (cancel.stop_requested()) throw Cancelled();
  check_scheme(request.url);
  if (!is_token(request.method)) throw HttpError(HttpError::Kind::Other, "invalid HTTP method");

  curl_slist* raw = nullptr;
  Slist headers;
  const auto append = [&](const std::string& line) {
    raw = curl().slist_append(headers.get(), line.c_str());
    if (raw == nullptr) throw HttpError(HttpError::Kind::Other, "out of memory");
    if (!headers) headers.reset(raw);
  };
  bool has_expect = false;
  bool has_content_type = false;
  bool has_accept_encoding = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_control_character(value))
      throw HttpError(HttpError::Kind::Other,
                      fmt::format("invalid HTTP header {}", text::debug_quote(name)));
    has_expect = has_expect || iequals(name, "Expect");
    has_content_type = has_content_type || iequals(name, "Content-Type");
    has_accept_encoding = has_accept_encoding || iequals(name, "Accept-Encoding");
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip, and no form content type the caller did not ask for.
  if (!has_expect) append("Expect:");
  if (!has_content_type) append("Content-Type:");
  // An empty header keeps libcurl from sending its own while it still decodes what arrives.
  if (!has_accept_encoding && !asks_for_compression(request.url)) append("Accept-Encoding:");

  Handle pooled = state_->acquire();
  CURL* const handle = pooled.easy.get();
  curl().easy_reset(handle);
  Collector collector;
  collector.request = &request;
  collector.handle = handle;
  if (request.on_body) {
    collector.sink = &request.on_body;
    collector.sink_success_only = request.on_body_success_only;
  }
  if (request.on_head) collector.head_sink = &request.on_head;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto started = Clock::now();
  std::optional<CURLcode> done;
  try {
    state_->configure(handle, request, limit, headers.get(), collector, error_buffer);
    done = perform(pooled, cancel);
  } catch (...) {
    curl().easy_reset(handle);
    state_->release(std::move(pooled));
    throw;
  }
  if (!done) {
    curl().easy_reset(handle);
    state_->release(std::move(pooled));
    QLOG_DEBUG(
        "{} {} stopped after {} ms", request.method, loggable_target(request),
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    throw Cancelled();
  }
  const CURLcode code = *done;
  collector.take_status();
  const long status = collector.response.status;
  long os_errno = 0;
  if (request.max_redirects && code == CURLE_OK) {
    char* location = nullptr;
    if (curl().easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      collector.response.redirect_url = location;
  }
  curl().easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  // The handle keeps its connections for the next request; drop what points at this one.
  curl().easy_reset(handle);
  state_->release(std::move(pooled));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  if (code != CURLE_OK) {
    std::string_view detail = trim(error_buffer);
    if (detail.empty()) detail = curl().easy_strerror(code);
    // libcurl refuses a header line longer than it takes as if memory had run out.
    const bool header_too_large =
        collector.header_too_large || (code == CURLE_OUT_OF_MEMORY && collector.answered);
    HttpError error = header_too_large ? HttpError(HttpError::Kind::TooLarge, kHeaderTooLarge, true)
                      : collector.too_large
                          ? HttpError(HttpError::Kind::TooLarge,
                                      fmt::format("answer larger than {} bytes",
                                                  request.max_body_size.value_or(0)),
                                      true)
                          : HttpError(classify(code, state_->proxy.has_value(), os_errno),
                                      redact_userinfo(detail), collector.answered);
    QLOG_DEBUG("{} {} failed after {} ms: {}", request.method, loggable_target(request), elapsed,
               error.what());
    throw error;
  }
  QLOG_TRACE("{} {} -> {} in {} ms", request.method, loggable_target(request), status, elapsed);
  collector.response.status = status;
  return std::move(collector.response);
}

namespace {

std::shared_ptr<HttpClient::State> new_state(std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds connect_timeout) {
  // libcurl and the first handle come with the first request.
  auto state = std::make_shared<HttpClient::State>();
  state->timeout = timeout;
  state->connect_timeout = std::max(connect_timeout, std::chrono::milliseconds(0));
  return state;
}

// True when the text is a URL of scheme, host and port alone, as libcurl will read it.
bool valid_proxy_address(const std::string& address, std::uint16_t port) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() ||
      parsed->encoded_host().empty() || parsed->port() != std::to_string(port) ||
      !parsed->encoded_path().empty() || parsed->has_query() || parsed->has_fragment())
    return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl().url());
  return url && curl().url_set(url.get(), CURLUPART_URL, address.c_str(),
                               CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace

std::chrono::milliseconds seconds_limit(std::uint64_t seconds) {
  constexpr std::uint64_t max_seconds =
      static_cast<std::uint64_t>(std::numeric_limits<long>::max() / 1000);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(seconds, max_seconds) * 1000));
}

HttpClient build_proxied_http_client(std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds connect_timeout,
                                     std::optional<HttpProxy> proxy) {
  if (proxy) {
    ensure_curl();
    if (!valid_proxy_address(proxy->address, proxy->port))
      throw HttpError(HttpError::Kind::Proxy,
                      fmt::format("invalid proxy address {}", text::debug_quote(proxy->address)));
  }
  auto state = new_state(timeout, connect_timeout);
  if (proxy) {
    state->proxy = std::move(proxy->address);
    state->proxy_credentials = std::move(proxy->credentials);
  }
  return HttpClient(std::move(state));
}

HttpClient build_plain_http_client(std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds connect_timeout) {
  return HttpClient(new_state(std::max(timeout, std::chrono::milliseconds(0)), connect_timeout));
}

}  // namespace quorvanta::utils
