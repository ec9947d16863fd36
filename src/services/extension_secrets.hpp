#pragma once
// What the interface is shown of the secrets the extensions keep (credentials, signing
// secrets, headers that carry a secret, user information in addresses), and how a masked value
// sent back unchanged finds its stored value again.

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
