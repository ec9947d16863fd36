#pragma once
// The test request of an API integration, and how a stored integration is shown.

#include <chrono>
#include <string>

#include <boost/json/value.hpp>

#include "models/api_integration.hpp"

namespace quorvanta::services {

// How long one extension request (an API test, a webhook delivery) may take in all.
inline constexpr std::chrono::milliseconds kExtensionRequestLimit{30000};
// Redirects an API test follows; authorization and headers stay with the first origin.
inline constexpr unsigned kApiTestRedirects = 5;

struct ApiTestResult {
  std::string body;  // decoded by the answer's charset
  long status = 0;
  bool success = false;  // a status from 200 to 299

  // {"body": ..., "status": ..., "success": ...}
  boost::json::value to_value() const;
};

// One GET to the integration's endpoint with its authentication ("bearer" with a token,
// "basic" with a user name and a password; compared exactly) and then its headers. Any status
// is a result; a request that cannot be built or sent throws utils::HttpError, whose text
// carries no address, credential or header value.
ApiTestResult test_api_request(const models::APIIntegration& integration,
                               std::chrono::milliseconds limit = kExtensionRequestLimit);

// The integration as the interface is shown it (see APIIntegrationListing).
models::APIIntegrationListing list_form(const models::APIIntegration& integration);

// Puts back, into an integration the interface sent, the stored secrets it sent in their
// masked form, when the stored integration with the same id points at the same origin.
void restore_masked_secrets(models::APIIntegration& sent, const models::APIIntegration& stored);

}  // namespace quorvanta::services
