#pragma once
// An outgoing HTTP endpoint the user keeps: address, authentication and extra headers.

#include <map>
#include <string>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct APIAuthentication {
  std::string auth_type;  // "bearer", "basic"; any other text sends no authentication
  // "token" for bearer, "username" and "password" for basic; other keys are kept unused.
  std::map<std::string, std::string> credentials;
};

struct APIIntegration {
  std::string id;
  std::string name;
  std::string integration_type;
  std::string endpoint;
  APIAuthentication authentication;
  std::map<std::string, std::string> headers;
  bool enabled = false;
};

// How the interface is shown a stored integration: every credential value and the value of
// every header that carries a secret masked, user information of the endpoint masked.
struct APIIntegrationListing {
  std::string id;
  std::string name;
  std::string integration_type;
  std::string endpoint;
  APIAuthentication authentication;
  std::map<std::string, std::string> headers;
  bool enabled = false;
  bool has_credentials = false;  // some credential value is set
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::APIAuthentication);
QV_JSON_RECORD(quorvanta::models::APIIntegration);
QV_JSON_RECORD(quorvanta::models::APIIntegrationListing);
