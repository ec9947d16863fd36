/*
 * Sends an integration's test request, and converts integrations between their stored form and the
 * masked form the interface sees. The test uses the integration's values as given, so masked ones
 * must be restored before it. Listing and restoring have to apply the same masks, because a secret
 * is recognised only by equality with its shown form.
 */
#include "services/extensions/api_integrations.hpp"

#include <boost/json/object.hpp>

#include "services/extensions/extension_secrets.hpp"
#include "utils/base64.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::services {

boost::json::value ApiTestResult::to_value() const {
  boost::json::object out;
  out["body"] = body;
  out["status"] = status;
  out["success"] = success;
  return out;
}

ApiTestResult test_api_request(const models::APIIntegration& integration,
                               std::chrono::milliseconds limit) {
  utils::HttpRequest request;
  request.method = "GET";
  request.url = integration.endpoint;
  request.max_redirects = kApiTestRedirects;
  request.headers_for_origin_only = true;
  request.log_origin_only = true;

  const auto& auth = integration.authentication;
  const auto& credentials = auth.credentials;
  // A missing token, or either half of a basic pair, sends the request without this Authorization
  // header instead of failing. For basic, "a" and "b" are joined as "a:b" and sent as "Basic
  // YTpi".
  if (auth.auth_type == "bearer") {
    if (auto token = credentials.find("token"); token != credentials.end())
      request.headers.emplace_back("Authorization", "Bearer " + token->second);
  } else if (auth.auth_type == "basic") {
    auto user = credentials.find("username");
    auto password = credentials.find("password");
    if (user != credentials.end() && password != credentials.end())
      request.headers.emplace_back(
          "Authorization", "Basic " + utils::base64_encode(user->second + ":" + password->second));
  }
  // Appended after the authentication, replacing nothing already in the list.
  for (const auto& [name, value] : integration.headers) request.headers.emplace_back(name, value);

  const utils::HttpResponse response = utils::build_plain_http_client(limit).send(request);
  ApiTestResult result;
  result.body = response.text();
  result.status = response.status;
  // A 404 is returned with its body and success false; it does not throw.
  result.success = response.status >= 200 && response.status <= 299;
  return result;
}

models::APIIntegrationListing list_form(const models::APIIntegration& integration) {
  models::APIIntegrationListing out;
  out.id = integration.id;
  out.name = integration.name;
  out.integration_type = integration.integration_type;
  out.endpoint = mask_address(integration.endpoint);
  out.authentication.auth_type = integration.authentication.auth_type;
  for (const auto& [key, value] : integration.authentication.credentials) {
    out.authentication.credentials.emplace(key, mask_secret(value));
    // Taken from the stored value, since one filled credential is enough and empty ones do not
    // count.
    out.has_credentials = out.has_credentials || !value.empty();
  }
  out.headers = mask_secret_headers(integration.headers);
  out.enabled = integration.enabled;
  return out;
}

void restore_masked_secrets(models::APIIntegration& sent, const models::APIIntegration& stored) {
  // Both conditions come before any restoring: otherwise stored credentials could be joined to an
  // endpoint on another host. When either fails, the masked texts stay in sent as they came.
  if (sent.id != stored.id || !same_origin(sent.endpoint, stored.endpoint)) return;
  restore_masked(sent.endpoint, stored.endpoint, mask_address(stored.endpoint));
  // Keys absent from the stored map keep the value sent.
  restore_masked_map(sent.authentication.credentials, stored.authentication.credentials,
                     [](const std::string&, const std::string& v) { return mask_secret(v); });
  restore_masked_map(sent.headers, stored.headers, shown_header);
}

}  // namespace quorvanta::services
