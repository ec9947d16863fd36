/*
 * Pairs each JSON key of the three integration records with the member that holds it, in
 * compile-time tables that the macros at the end bind to the record types.
 */
#include "models/api_integration.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kAuthenticationFields =
    std::make_tuple(field("auth_type", &APIAuthentication::auth_type),
                    field("credentials", &APIAuthentication::credentials));

// Keys are separate text from the member pointers, so renaming a member leaves the JSON unchanged,
// while editing a string changes it.
constexpr auto kIntegrationFields = std::make_tuple(
    field("id", &APIIntegration::id), field("name", &APIIntegration::name),
    field("integration_type", &APIIntegration::integration_type),
    field("endpoint", &APIIntegration::endpoint),
    field("authentication", &APIIntegration::authentication),
    field("headers", &APIIntegration::headers), field("enabled", &APIIntegration::enabled));

// Independent of kIntegrationFields: a key added there does not appear in listings until it is
// added here too. has_credentials exists only in this table.
constexpr auto kListingFields = std::make_tuple(
    field("id", &APIIntegrationListing::id), field("name", &APIIntegrationListing::name),
    field("integration_type", &APIIntegrationListing::integration_type),
    field("endpoint", &APIIntegrationListing::endpoint),
    field("authentication", &APIIntegrationListing::authentication),
    field("headers", &APIIntegrationListing::headers),
    field("enabled", &APIIntegrationListing::enabled),
    field("has_credentials", &APIIntegrationListing::has_credentials));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::APIAuthentication, "APIAuthentication",
                    kAuthenticationFields)
QV_JSON_RECORD_IMPL(quorvanta::models::APIIntegration, "APIIntegration", kIntegrationFields)
QV_JSON_RECORD_IMPL(quorvanta::models::APIIntegrationListing, "APIIntegrationListing",
                    kListingFields)
