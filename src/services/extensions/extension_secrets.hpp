#pragma once
// What the interface is shown of the secrets the extensions keep (credentials, signing
// secrets, headers that carry a secret, user information in addresses), and how a masked value
// sent back unchanged finds its stored value again.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorvanta::services {

// The shown form of every masked value.
inline constexpr std::string_view kMaskedSecret = "********";

// Whether a header's value is a secret, judged by its name (Authorization, Cookie, names with
// token, key, secret, password, auth, session, signature or credential in them).
bool is_secret_header(std::string_view name);

// kMaskedSecret for a secret that is set, the empty text for one that is empty.
std::string mask_secret(const std::string& value);
// The shown value of a header: masked when the header is a secret one.
std::string shown_header(const std::string& name, const std::string& value);

// The address with the user information of its authority replaced by "***".
std::string mask_userinfo(std::string_view url);

// Whether a query parameter's value is a secret, judged by its name as headers are, and the
// short forms "sig" and "code".
bool is_secret_parameter(std::string_view name);

// How much of an address's path and query a list shows.
enum class AddressShown : std::uint8_t {
  Full,        // the path; the values of secret query parameters masked
  OriginOnly,  // everything after the authority shown as "/" + kMaskedSecret
};

// The address as a list shows it: user information as "***" (mask_userinfo), then the path
// and query as `shown` says; the fragment's parameters are treated as the query's.
std::string mask_address(std::string_view url, AddressShown shown = AddressShown::Full);

// The headers with the value of every secret header masked.
std::map<std::string, std::string> mask_secret_headers(
    const std::map<std::string, std::string>& headers);

// True when both addresses are http or https URLs of the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// Puts the stored value back when the interface sent the masked form of it unchanged.
void restore_masked(std::string& sent, const std::string& stored, const std::string& shown);

// restore_masked for every entry of a map shown through `shown`.
template <typename Mask>
void restore_masked_map(std::map<std::string, std::string>& sent,
                        const std::map<std::string, std::string>& stored, Mask shown) {
  for (auto& [key, value] : sent) {
    auto it = stored.find(key);
    if (it != stored.end()) restore_masked(value, it->second, shown(key, it->second));
  }
}

}  // namespace quorvanta::services
