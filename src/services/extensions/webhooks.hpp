#pragma once
// Webhook delivery: the body, its signature, the one POST, and how a stored webhook is shown.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "models/webhook.hpp"
#include "services/extensions/api_integrations.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

inline constexpr std::string_view kSignatureHeader = "X-Webhook-Signature";

// The compact JSON text {"data": payload, "event": event, "timestamp": RFC 3339 in UTC}.
std::string delivery_body(std::string_view event, const boost::json::value& payload,
                          time::Timestamp at);

// "sha256=" and the lower-case hex SHA-256 of the body's bytes followed by the secret's. A
// plain digest, not an HMAC: receivers of this system verify exactly this.
std::string delivery_signature(std::string_view body, std::string_view secret);

// "404 Not Found"; a code without a standard phrase is followed by "<unknown status code>".
std::string status_text(long status);

// One POST of the event to the webhook's address: its headers in map order, then the signature
// when it has a secret, then Content-Type application/json unless a header set one. Redirects
// are not followed. Answers the status; a request that cannot be built or sent throws
// utils::HttpError, whose text carries no address, secret or header value.
long deliver_webhook(const models::WebhookConfig& webhook, std::string_view event,
                     const boost::json::value& payload,
                     std::chrono::milliseconds limit = kExtensionRequestLimit);

// The webhook as the interface is shown it (see WebhookListing). The address's path, which
// for many chat services is the secret itself, is shown only when `show_path` is set.
models::WebhookListing list_form(const models::WebhookConfig& webhook, bool show_path = false);

// Puts back, into a webhook the interface sent, the stored secrets it sent in their masked
// form, when the stored webhook with the same id points at the same origin.
void restore_masked_secrets(models::WebhookConfig& sent, const models::WebhookConfig& stored);

}  // namespace quorvanta::services
