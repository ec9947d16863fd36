#include "services/extension_file.hpp"

#include <fmt/format.h>

#include "services/extension_secrets.hpp"

namespace quorvanta::services {
namespace {

// An address is sealed whole when it carries user information; a sealed one is Base64 and so
// never holds "://".
bool carries_userinfo(const std::string& url) { return mask_userinfo(url) != url; }
bool is_sealed_address(const std::string& url) {
  return !url.empty() && url.find("://") == std::string::npos;
}

// Calls fn(value, label) for every secret of the records that is set; `sealing` tells which
// addresses count (those with user information before, the sealed ones after).
template <typename Fn>
void visit_secrets(ExtensionRecords& records, bool sealing, Fn&& fn) {
  auto address = [&](std::string& url, const std::string& owner) {
    if (sealing ? carries_userinfo(url) : is_sealed_address(url)) fn(url, owner + ": 地址");
  };
  auto headers = [&](std::map<std::string, std::string>& map, const std::string& owner) {
    for (auto& [name, value] : map)
      if (is_secret_header(name) && !value.empty()) fn(value, owner + ": 请求头 " + name);
  };
  for (auto& api : records.api_integrations) {
    const std::string owner = fmt::format("API 集成 {}", api.name);
    address(api.endpoint, owner);
    for (auto& [key, value] : api.authentication.credentials)
      if (!value.empty()) fn(value, owner + ": 凭据 " + key);
    headers(api.headers, owner);
  }
  for (auto& hook : records.webhooks) {
    const std::string owner = fmt::format("Webhook {}", hook.name);
    address(hook.url, owner);
    if (hook.secret && !hook.secret->empty()) fn(*hook.secret, owner + ": 签名密钥");
    headers(hook.headers, owner);
  }
}

}  // namespace

void seal_extension_secrets(ExtensionRecords& records, const utils::EncryptionService& encryption) {
  visit_secrets(records, true, [&](std::string& value, const std::string&) {
    value = encryption.encrypt_password(value);
  });
}

void open_extension_secrets(ExtensionRecords& records, const utils::EncryptionService& encryption,
                            std::vector<std::string>& emptied) {
  std::vector<bool> sealed_secret;
  for (const auto& hook : records.webhooks)
    sealed_secret.push_back(hook.secret && !hook.secret->empty());
  visit_secrets(records, false, [&](std::string& value, const std::string& label) {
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

constexpr auto kExtensionFields = std::make_tuple(
    field("plugins", &ExtensionRecords::plugins).def(),
    field("api_integrations", &ExtensionRecords::api_integrations).def(),
    field("webhooks", &ExtensionRecords::webhooks).def(),
    field("automation_rules", &ExtensionRecords::automation_rules).def());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::ExtensionRecords, "ExtensionRecords", kExtensionFields)
