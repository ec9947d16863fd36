#pragma once
// An outgoing webhook: where deliveries go, which events it accepts, its headers, the secret
// that signs each delivery and a retry policy that is kept but never applied.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct RetryPolicy {
  std::uint32_t max_retries = 0;
  double backoff_multiplier = 0;
  std::uint64_t max_backoff_time = 0;
};

struct WebhookConfig {
  std::string id;
  std::string name;
  std::string url;
  std::vector<std::string> events;
  std::map<std::string, std::string> headers;
  std::optional<std::string> secret;  // an empty text still signs
  bool enabled = false;
  RetryPolicy retry_policy;
};

// How the interface is shown a stored webhook: the secret, the value of every header that
// carries a secret and user information of the address masked.
struct WebhookListing {
  std::string id;
  std::string name;
  std::string url;
  std::vector<std::string> events;
  std::map<std::string, std::string> headers;
  std::optional<std::string> secret;
  bool enabled = false;
  RetryPolicy retry_policy;
  bool has_secret = false;
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::RetryPolicy);
QV_JSON_RECORD(quorvanta::models::WebhookConfig);
QV_JSON_RECORD(quorvanta::models::WebhookListing);
