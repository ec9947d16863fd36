/*
 * Sends an event to a webhook and prepares stored webhooks for display and editing.
 * deliver_webhook builds the body, signs those exact bytes and posts them once; a retry is up to
 * the caller. list_form masks the secrets on the way out, and restore_masked_secrets undoes that
 * masking on the way back in, so the two must use the same mask functions.
 */
#include "services/extensions/webhooks.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "services/extensions/extension_secrets.hpp"
#include "utils/digest.hpp"
#include "utils/http_client.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::services {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string delivery_body(std::string_view event, const boost::json::value& payload,
                          time::Timestamp at) {
  boost::json::object body;
  // The object keeps insertion order, so the order of these three lines fixes the bytes that are
  // sent and signed.
  body["data"] = payload;
  body["event"] = event;
  body["timestamp"] = time::format_rfc3339(at);
  return json::write_value(body);
}

std::string delivery_signature(std::string_view body, std::string_view secret) {
  return "sha256=" + utils::Sha256().update(body).update(secret).hex_digest();
}

std::string status_text(long status) {
  return fmt::format("{} {}", status,
                     utils::reason_phrase(status).value_or("<unknown status code>"));
}

long deliver_webhook(const models::WebhookConfig& webhook, std::string_view event,
                     const boost::json::value& payload, std::chrono::milliseconds limit) {
  utils::HttpRequest request;
  request.method = "POST";
  request.url = webhook.url;
  // A redirect comes back as its 3xx status, so the body, signature and headers are not passed on
  // to another address.
  request.max_redirects = 0;
  request.log_origin_only = true;
  bool has_content_type = false;
  for (const auto& [name, value] : webhook.headers) {
    request.headers.emplace_back(name, value);
    has_content_type = has_content_type || iequals(name, "Content-Type");
  }
  // Built once and kept in the request, because the signature below must cover the same bytes; a
  // second call would carry a new timestamp.
  request.body = delivery_body(event, payload, time::now());
  if (webhook.secret)
    request.headers.emplace_back(kSignatureHeader,
                                 delivery_signature(request.body, *webhook.secret));
  if (!has_content_type) request.headers.emplace_back("Content-Type", "application/json");
  return utils::build_plain_http_client(limit).send(request).status;
}

models::WebhookListing list_form(const models::WebhookConfig& webhook, bool show_path) {
  models::WebhookListing out;
  out.id = webhook.id;
  out.name = webhook.name;
  out.url = mask_address(webhook.url, show_path ? AddressShown::Full : AddressShown::OriginOnly);
  out.events = webhook.events;
  out.headers = mask_secret_headers(webhook.headers);
  if (webhook.secret) out.secret = mask_secret(*webhook.secret);
  out.enabled = webhook.enabled;
  out.retry_policy = webhook.retry_policy;
  // Tells a secret that is set but empty, shown as empty text, from one that is absent.
  out.has_secret = webhook.secret.has_value();
  return out;
}

void restore_masked_secrets(models::WebhookConfig& sent, const models::WebhookConfig& stored) {
  // Without the origin test, someone could change the address, leave the masks in place and have
  // the stored secrets sent to another host.
  if (sent.id != stored.id || !same_origin(sent.url, stored.url)) return;
  // Either form may have been shown, so both are tried. Once the first has restored the address,
  // the second finds no match and changes nothing.
  restore_masked(sent.url, stored.url, mask_address(stored.url, AddressShown::OriginOnly));
  restore_masked(sent.url, stored.url, mask_address(stored.url));
  if (sent.secret && stored.secret)
    restore_masked(*sent.secret, *stored.secret, mask_secret(*stored.secret));
  restore_masked_map(sent.headers, stored.headers, shown_header);
}

}  // namespace quorvanta::services
