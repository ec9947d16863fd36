/*
 * Lists the JSON keys of the webhook records and the members they stand for, then gives each list
 * to the JSON layer. The retry policy is a record of its own, nested under "retry_policy" both in
 * the stored form and in the listing.
 */
#include "models/webhook.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kRetryFields =
    std::make_tuple(field("max_retries", &RetryPolicy::max_retries),
                    field("backoff_multiplier", &RetryPolicy::backoff_multiplier),
                    field("max_backoff_time", &RetryPolicy::max_backoff_time));

constexpr auto kWebhookFields = std::make_tuple(
    field("id", &WebhookConfig::id), field("name", &WebhookConfig::name),
    field("url", &WebhookConfig::url), field("events", &WebhookConfig::events),
    field("headers", &WebhookConfig::headers), field("secret", &WebhookConfig::secret),
    field("enabled", &WebhookConfig::enabled), field("retry_policy", &WebhookConfig::retry_policy));

// The keys of kWebhookFields in the same order, then "has_secret". The two lists are independent:
// a key added to one reaches the other only when it is added there too.
constexpr auto kListingFields = std::make_tuple(
    field("id", &WebhookListing::id), field("name", &WebhookListing::name),
    field("url", &WebhookListing::url), field("events", &WebhookListing::events),
    field("headers", &WebhookListing::headers), field("secret", &WebhookListing::secret),
    field("enabled", &WebhookListing::enabled),
    field("retry_policy", &WebhookListing::retry_policy),
    field("has_secret", &WebhookListing::has_secret));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::RetryPolicy, "RetryPolicy", kRetryFields)
QV_JSON_RECORD_IMPL(quorvanta::models::WebhookConfig, "WebhookConfig", kWebhookFields)
QV_JSON_RECORD_IMPL(quorvanta::models::WebhookListing, "WebhookListing", kListingFields)
