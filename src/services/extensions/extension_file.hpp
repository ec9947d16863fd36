#pragma once
// extensions.json: the four extension registries in one file, every secret they hold sealed
// with the connections' key (credential values, the values of secret headers, webhook signing
// secrets, and every address of which the screens mask a part: user information, secret query
// parameters, a webhook's path).

#include <string>
#include <vector>

#include "models/api_integration.hpp"
#include "models/automation_rule.hpp"
#include "models/plugin.hpp"
#include "models/webhook.hpp"
#include "utils/encryption.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {

struct ExtensionRecords {
  std::vector<models::Plugin> plugins;
  std::vector<models::APIIntegration> api_integrations;
  std::vector<models::WebhookConfig> webhooks;
  std::vector<models::AutomationRule> automation_rules;
};

// Encrypts every secret that is set, in place; throws utils::EncryptionError.
void seal_extension_secrets(ExtensionRecords& records, const utils::EncryptionService& encryption);

// Whether records as read from a file hold an address in clear that is now sealed (a file of an
// earlier version): the file is then to be written again.
bool holds_clear_secrets(const ExtensionRecords& records);

// Decrypts every sealed secret in place. One that does not decrypt under this key (a file of
// another installation) is emptied and named in `emptied` ("Webhook <name>: 签名密钥", ...).
void open_extension_secrets(ExtensionRecords& records, const utils::EncryptionService& encryption,
                            std::vector<std::string>& emptied);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::ExtensionRecords);
