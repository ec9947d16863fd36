/*
 * Binds the connection status and the connection test result to their JSON keys, one table per
 * record. Keys equal the member names in snake case, such as last_connected, unlike the camel case
 * used for most keys of the saved connection itself.
 */
#include "models/connection_status.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kStatusFields = std::make_tuple(
    field("id", &ConnectionStatus::id), field("status", &ConnectionStatus::status),
    field("last_connected", &ConnectionStatus::last_connected),
    field("error", &ConnectionStatus::error), field("latency", &ConnectionStatus::latency));

constexpr auto kTestFields = std::make_tuple(
    field("success", &ConnectionTestResult::success),
    field("latency", &ConnectionTestResult::latency), field("error", &ConnectionTestResult::error),
    field("server_version", &ConnectionTestResult::server_version));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::ConnectionStatus, "ConnectionStatus", kStatusFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ConnectionTestResult, "ConnectionTestResult", kTestFields)
