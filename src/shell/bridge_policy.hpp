#pragma once
// What the command channel lets in and where a request goes: token rules, the loopback Host and
// Origin check, cookie and media-type reading and the request-target routes. No I/O here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::shell {

inline constexpr std::string_view kTokenCookie = "quorvanta_token";

// Throws ShellError unless the token is 1 to 512 characters of [A-Za-z0-9-_.~].
void check_token(std::string_view token);

// Compares in constant time.
bool same_token(std::string_view given, std::string_view token);

// The value of one cookie in a Cookie header, if present.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// "type/subtype" of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view value);

// True when an Accept-Encoding value takes Brotli ("br" not weighted q=0).
bool accepts_brotli(std::string_view accept_encoding);

// Page: the interface's start page; File: one of its files (/assets/, /locales/, /user-docs/,
// its own fonts under /fonts/, and the imported fonts under /custom-fonts/);
// Channel: the channel script the page loads first; Transfer: an object's bytes to or from the
// object store (/transfer/<command>).
enum class Route { Page, File, Channel, Ipc, Events, MenuGet, MenuPost, Transfer, NotFound };

struct Target {
  Route route = Route::NotFound;
  std::string rest;  // the command name, the menu item or the file's path
  std::string window = "main";
  std::optional<std::string> token;  // ?token=
};

// Nothing when the text is not an origin-form request target.
std::optional<Target> parse_target(std::string_view raw);

// The Host and Origin values a request to the channel's port may carry.
struct LoopbackAuthority {
  LoopbackAuthority() = default;
  explicit LoopbackAuthority(std::uint16_t port, std::vector<std::string> page_origins = {});
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
  // An origin of a page the shell serves itself.
  bool page_origin(std::string_view origin) const;

  std::string host_ip, host_local, origin_ip, origin_local;
  std::vector<std::string> pages;
};

// The parts of a request that decide whether it may go on.
struct Credentials {
  std::string_view host;
  std::optional<std::string_view> origin;  // nothing: no Origin header
  std::string_view authorization;
  std::string_view cookie;
};

enum class Admission { Allowed, ForeignHost, ForeignOrigin, NoToken };

// The token may come as a Bearer header, as the channel's cookie, or (for the page and the event
// stream only) as ?token=.
Admission admit(const Credentials& request, const Target& target,
                const LoopbackAuthority& authority, std::string_view token);

}  // namespace quorvanta::shell
