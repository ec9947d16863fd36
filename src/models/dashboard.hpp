#pragma once
// Dashboards with their widgets, variables and time range, and the four requests through which
// the interface makes and changes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::models {

// The grid of a dashboard.
struct DashboardLayout {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t gap = 0;

  bool operator==(const DashboardLayout&) const = default;
};

// A widget's cell rectangle on the grid.
struct WidgetPosition {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const WidgetPosition&) const = default;
};

// One threshold mark of a chart.
struct Threshold {
  double value = 0;
  std::string color;
  std::string label;

  bool operator==(const Threshold&) const = default;
};

// Display options of a widget; every one may be left unset.
struct WidgetConfig {
  std::optional<std::string> chart_type;
  std::optional<std::string> color_scheme;
  std::optional<bool> show_legend;
  std::optional<bool> show_grid;
  std::optional<std::string> y_axis_label;
  std::optional<std::string> x_axis_label;
  std::optional<std::vector<Threshold>> thresholds;
  std::optional<std::string> aggregation;
  std::optional<std::vector<std::string>> group_by;

  bool operator==(const WidgetConfig&) const = default;
};

// A span back from now, in units the interface chooses.
struct RelativeTime {
  std::uint32_t amount = 0;
  std::string unit;

  bool operator==(const RelativeTime&) const = default;
};

// The time range of a dashboard: fixed ends, or a relative span.
struct DashboardTimeRange {
  std::string start;
  std::string end;
  std::optional<RelativeTime> relative;

  bool operator==(const DashboardTimeRange&) const = default;
};

// One choice of a dashboard variable.
struct VariableOption {
  std::string label;
  boost::json::value value;

  bool operator==(const VariableOption&) const = default;
};

struct DashboardVariable {
  std::string name;
  std::string var_type;
  std::string label;
  boost::json::value default_value;  // the key is required; null is a value
  std::optional<std::vector<VariableOption>> options;
  std::optional<std::string> query;

  bool operator==(const DashboardVariable&) const = default;
};

struct DashboardWidget {
  std::string id;
  std::string widget_type;
  std::string title;
  WidgetPosition position;
  WidgetConfig config;
  std::string query;
  std::string database;
  std::optional<std::uint32_t> refresh_interval;

  bool operator==(const DashboardWidget&) const = default;
};

struct Dashboard {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  DashboardLayout layout;
  std::vector<DashboardWidget> widgets;
  std::uint32_t refresh_interval = 0;
  DashboardTimeRange time_range;
  std::vector<DashboardVariable> variables;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  bool operator==(const Dashboard&) const = default;
};

struct CreateDashboardRequest {
  std::string name;
  std::optional<std::string> description;
  DashboardLayout layout;
  std::uint32_t refresh_interval = 0;
  DashboardTimeRange time_range;
};

// Names a dashboard; every other member that is set replaces the dashboard's.
struct UpdateDashboardRequest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<DashboardLayout> layout;
  std::optional<std::uint32_t> refresh_interval;
  std::optional<DashboardTimeRange> time_range;
  std::optional<std::vector<DashboardVariable>> variables;
};

struct CreateWidgetRequest {
  std::string dashboard_id;
  std::string widget_type;
  std::string title;
  WidgetPosition position;
  WidgetConfig config;
  std::string query;
  std::string database;
  std::optional<std::uint32_t> refresh_interval;
};

// Names a widget of a dashboard; every other member that is set replaces the widget's.
struct UpdateWidgetRequest {
  std::string dashboard_id;
  std::string widget_id;
  std::optional<std::string> title;
  std::optional<WidgetPosition> position;
  std::optional<WidgetConfig> config;
  std::optional<std::string> query;
  std::optional<std::string> database;
  std::optional<std::uint32_t> refresh_interval;
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::DashboardLayout);
QV_JSON_RECORD(quorvanta::models::WidgetPosition);
QV_JSON_RECORD(quorvanta::models::Threshold);
QV_JSON_RECORD(quorvanta::models::WidgetConfig);
QV_JSON_RECORD(quorvanta::models::RelativeTime);
QV_JSON_RECORD(quorvanta::models::DashboardTimeRange);
QV_JSON_RECORD(quorvanta::models::VariableOption);
QV_JSON_RECORD(quorvanta::models::DashboardVariable);
QV_JSON_RECORD(quorvanta::models::DashboardWidget);
QV_JSON_RECORD(quorvanta::models::Dashboard);
QV_JSON_RECORD(quorvanta::models::CreateDashboardRequest);
QV_JSON_RECORD(quorvanta::models::UpdateDashboardRequest);
QV_JSON_RECORD(quorvanta::models::CreateWidgetRequest);
QV_JSON_RECORD(quorvanta::models::UpdateWidgetRequest);
