#pragma once
// The ready-made starting points the interface offers for a webhook, an automation rule and an
// API integration. They carry no credential.

#include <boost/json/array.hpp>

namespace quorvanta::services {

// Slack notifications (webhook), weekly e-mail reports (automation), Grafana push (API).
boost::json::array integration_templates();

}  // namespace quorvanta::services
