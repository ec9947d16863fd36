#include "services/extensions/extension_file.hpp"

#include <fmt/format.h>

#include "services/extensions/extension_secrets.hpp"

namespace quorvanta::services {
namespace {

// An address is sealed whole when the screens mask a part of it: user information, the
// values of secret query parameters, and for a webhook its whole path. A sealed one is Base64
// and so never holds "://".
bool masked_in_part(const std::string& url, AddressShown shown) {
  return url.find("://") != std::string::npos && mask_address(url, shown) != url;
}
bool is_sealed_address(const std::string& url) {
  return !url.empty() && url.find("://") == std::string::npos;
}

enum class Visit { Seal, Open, Clear };

// Calls fn(value, label) for every secret of the records that is set: with Seal the secrets in
// clear that are to be sealed, with Open the sealed ones; with Clear only the addresses that
// are in clear but are to be sealed.
template <typename Fn>
void visit_secrets(ExtensionRecords& records, Visit visit, Fn&& fn) {
  const bool sealing = visit != Visit::Open;
  auto address = [&](std::string& url, AddressShown shown, const std::string& owner) {
    if (sealing ? masked_in_part(url, shown) : is_sealed_address(url)) fn(url, owner + ": 地址");
  };
  auto headers = [&](std::map<std::string, std::string>& map, const std::string& owner) {
    for (auto& [name, value] : map)
      if (is_secret_header(name) && !value.empty()) fn(value, owner + ": 请求头 " + name);
  };
  for (auto& api : records.api_integrations) {
    const std::string owner = fmt::format("API 集成 {}", api.name);
    address(api.endpoint, AddressShown::Full, owner);
    if (visit == Visit::Clear) continue;
    for (auto& [key, value] : api.authentication.credentials)
      if (!value.empty()) fn(value, owner + ": 凭据 " + key);
    headers(api.headers, owner);
  }
  for (auto& hook : records.webhooks) {
    const std::string owner = fmt::format("Webhook {}", hook.name);
    address(hook.url, AddressShown::OriginOnly, owner);
    if (visit == Visit::Clear) continue;
    if (hook.secret && !hook.secret->empty()) fn(*hook.secret, owner + ": 签名密钥");
    headers(hook.headers, owner);
  }
}

}  // namespace

void seal_extension_secrets(ExtensionRecords& records, const utils::EncryptionService& encryption) {
  visit_secrets(records, Visit::Seal, [&](std::string& value, const std::string&) {
    value = encryption.encrypt_password(value);
  });
}

bool holds_clear_secrets(const ExtensionRecords& records) {
  bool found = false;
  ExtensionRecords copy = records;
  visit_secrets(copy, Visit::Clear, [&](std::string&, const std::string&) { found = true; });
  return found;
}

void open_extension_secrets(ExtensionRecords& records, const utils::EncryptionService& encryption,
                            std::vector<std::string>& emptied) {
  std::vector<bool> sealed_secret;
  for (const auto& hook : records.webhooks)
    sealed_secret.push_back(hook.secret && !hook.secret->empty());
  visit_secrets(records, Visit::Open, [&](std::string& value, const std::string& label) {
    try {
      value = encryption.decrypt_password(value);
    } catch (const std::exception&) {
      value.clear();
      emptied.push_back(label);
    }
  });
  // A signing secret that could not be read is gone, not an empty one (which would still sign
  // and be listed as set).
  for (std::size_t i = 0; i < records.webhooks.size(); ++i) {
    auto& secret = records.webhooks[i].secret;
    if (sealed_secret[i] && secret && secret->empty()) secret.reset();
  }
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::ExtensionRecords;

constexpr auto kExtensionFields =
    std::make_tuple(field("plugins", &ExtensionRecords::plugins).def(),
                    field("api_integrations", &ExtensionRecords::api_integrations).def(),
                    field("webhooks", &ExtensionRecords::webhooks).def(),
                    field("automation_rules", &ExtensionRecords::automation_rules).def());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::ExtensionRecords, "ExtensionRecords", kExtensionFields)
