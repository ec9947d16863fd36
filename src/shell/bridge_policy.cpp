/*
 * Decides from a request's text alone where it goes and whether it may go on. parse_target turns
 * the raw request target into a Target, and admit weighs that Target and the request's headers
 * against a LoopbackAuthority and the channel's token. Host is checked first, then Origin, then
 * the token, and the first check to fail names the refusal. The header readers keep no state;
 * cookie_value returns a view into the caller's header, so that text must outlive the result.
 */
#include "shell/bridge_policy.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/url/parse.hpp>

#include "shell/shell.hpp"
#include "utils/text.hpp"

namespace quorvanta::shell {

namespace {

// These characters need no escaping in a URL and include no ';' or space, so a token reads the
// same from a query, a cookie or a header.
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

// Empty must be refused: same_token finds two empty texts equal, so a bare "?token=" would match.
void check_token(std::string_view token) {
  if (token.empty() || token.size() > 512)
    throw ShellError("QUORVANTA_BRIDGE_TOKEN 的长度必须在 1 到 512 之间");
  for (char c : token)
    if (!token_char(c)) throw ShellError("QUORVANTA_BRIDGE_TOKEN 只能包含字母、数字和 - _ . ~");
}

bool same_token(std::string_view given, std::string_view token) {
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // npos + 1 wraps to 0, so without the npos case the last part would be read again forever.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    auto eq = part.find('=');
    // The first cookie of that name wins, and its value may itself contain '='.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      auto value = part.substr(eq + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return value;
    }
  }
  return std::nullopt;
}

std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  std::string out(value);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view part = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = part.find(';');
    std::string_view coding = text::trim_unicode(part.substr(0, semi));
    if (!text::iequals_ascii(coding, "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view weight = text::trim_unicode(part.substr(semi + 1));
    if (weight.size() < 2 || !text::iequals_ascii(weight.substr(0, 2), "q=")) return true;
    weight.remove_prefix(2);
    // The first "br" entry decides: "br;q=0.000" holds only zeros and a dot and is refused, while
    // "br;q=0.5" is accepted.
    return weight.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

std::optional<Target> parse_target(std::string_view raw) {
  auto parsed = boost::urls::parse_origin_form(raw);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  Target t;
  // Routes are matched on the decoded path, so "/ipc/a%20b" gives the rest "a b".
  std::string path = u.encoded_path().decode();
  auto params = u.params();
  if (auto it = params.find("token"); it != params.end()) t.token = (*it).value;
  if (auto it = params.find("window"); it != params.end()) t.window = (*it).value;
  if (path == "/" || path == "/index.html") {
    t.route = Route::Page;
  } else if (path == "/channel.js") {
    t.route = Route::Channel;
  } else if (path.rfind("/assets/", 0) == 0 || path.rfind("/locales/", 0) == 0 ||
             path.rfind("/user-docs/", 0) == 0 || path.rfind("/fonts/", 0) == 0 ||
             path.rfind("/custom-fonts/", 0) == 0) {
    t.route = Route::File;
    t.rest = path;
  } else if (path.rfind("/ipc/", 0) == 0) {
    t.route = Route::Ipc;
    // The offset is the prefix's length, here 5 for "/ipc/"; File alone keeps its whole path.
    t.rest = path.substr(5);
  } else if (path.rfind("/transfer/", 0) == 0) {
    t.route = Route::Transfer;
    t.rest = path.substr(10);
  } else if (path == "/events") {
    t.route = Route::Events;
  } else if (path == "/menu") {
    t.route = Route::MenuGet;
  } else if (path.rfind("/menu/", 0) == 0) {
    t.route = Route::MenuPost;
    t.rest = path.substr(6);
  }
  // An unknown path still yields a Target, with the route left at NotFound.
  return t;
}

// The origins are built from the hosts, so the host members must stay declared before them.
LoopbackAuthority::LoopbackAuthority(std::uint16_t port, std::vector<std::string> page_origins)
    : host_ip(fmt::format("127.0.0.1:{}", port)),
      host_local(fmt::format("localhost:{}", port)),
      origin_ip("http://" + host_ip),
      origin_local("http://" + host_local),
      pages(std::move(page_origins)) {}

bool LoopbackAuthority::page_origin(std::string_view origin) const {
  for (const auto& p : pages)
    if (origin == p) return true;
  return false;
}

// The match is exact, port included: for port 8080, "localhost" alone is refused.
bool LoopbackAuthority::host_allowed(std::string_view host) const {
  return host == host_ip || host == host_local;
}

bool LoopbackAuthority::origin_allowed(std::string_view origin) const {
  return origin == origin_ip || origin == origin_local || page_origin(origin);
}

Admission admit(const Credentials& request, const Target& target,
                const LoopbackAuthority& authority, std::string_view token) {
  if (!authority.host_allowed(request.host)) return Admission::ForeignHost;
  // A request without an Origin header passes here and is left to the token check.
  if (request.origin && !authority.origin_allowed(*request.origin)) return Admission::ForeignOrigin;
  const auto& auth = request.authorization;
  // "Bearer " is 7 characters; a wrong token here falls through to the cookie.
  if (auth.size() > 7 && text::iequals_ascii(auth.substr(0, 7), "Bearer ") &&
      same_token(auth.substr(7), token))
    return Admission::Allowed;
  if (auto c = cookie_value(request.cookie, kTokenCookie); c && same_token(*c, token))
    return Admission::Allowed;
  // Page navigation and a browser's EventSource cannot set an Authorization header, so these two
  // routes also take the token from the query.
  if (target.token && (target.route == Route::Events || target.route == Route::Page) &&
      same_token(*target.token, token))
    return Admission::Allowed;
  return Admission::NoToken;
}

}  // namespace quorvanta::shell
