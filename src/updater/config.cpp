/*
 * Builds the updater's settings from the environment on top of the defaults, and decides which
 * addresses may be requested. Values are taken over unchecked here; the code that sends a request
 * calls is_allowed_address first.
 */
#include "updater/config.hpp"

#include <cstdlib>
#include <sstream>

#include <boost/url/parse.hpp>

namespace quorvanta::updater {
namespace {

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    default:
      return false;
  }
}

}  // namespace

UpdaterConfig UpdaterConfig::from_environment() {
  UpdaterConfig config;
  if (const char* feed = std::getenv(kFeedVariable); feed != nullptr && *feed != '\0') {
    // Trailing slashes are dropped because fetch_latest_release appends "/latest": "a/b//" becomes
    // "a/b".
    config.feed_url = feed;
    while (config.feed_url.size() > 1 && config.feed_url.back() == '/') config.feed_url.pop_back();
  }
  if (const char* key = std::getenv(kPublicKeyVariable); key != nullptr) config.public_key = key;
  if (const char* installer = std::getenv(kInstallerVariable); installer != nullptr) {
    // Splits at white space alone; quotes do not group words.
    std::istringstream words(installer);
    for (std::string word; words >> word;) config.installer.push_back(word);
  }
  return config;
}

bool is_allowed_address(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  if (url->scheme_id() == boost::urls::scheme::https) return true;
  return url->scheme_id() == boost::urls::scheme::http && is_loopback_host(*url);
}

}  // namespace quorvanta::updater
