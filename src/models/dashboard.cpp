/*
 * Binds the dashboard records and the requests that change them to their JSON keys. Each table
 * pairs keys with members of one struct, and the macros at the end tie each struct to its record
 * name and table. The records nest: a dashboard holds a layout, widgets, a time range and
 * variables, and each of those has its own table, so a key is changed in the table of the struct
 * that owns it. Keys equal the member names throughout.
 */
#include "models/dashboard.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kLayoutFields =
    std::make_tuple(field("columns", &DashboardLayout::columns),
                    field("rows", &DashboardLayout::rows), field("gap", &DashboardLayout::gap));

constexpr auto kPositionFields = std::make_tuple(
    field("x", &WidgetPosition::x), field("y", &WidgetPosition::y),
    field("width", &WidgetPosition::width), field("height", &WidgetPosition::height));

constexpr auto kThresholdFields =
    std::make_tuple(field("value", &Threshold::value), field("color", &Threshold::color),
                    field("label", &Threshold::label));

// Each member is an optional, so unset stays distinct from a chosen value: show_legend can be
// unset, true or false, and thresholds can be unset or an empty list.
constexpr auto kConfigFields = std::make_tuple(
    field("chart_type", &WidgetConfig::chart_type),
    field("color_scheme", &WidgetConfig::color_scheme),
    field("show_legend", &WidgetConfig::show_legend), field("show_grid", &WidgetConfig::show_grid),
    field("y_axis_label", &WidgetConfig::y_axis_label),
    field("x_axis_label", &WidgetConfig::x_axis_label),
    field("thresholds", &WidgetConfig::thresholds),
    field("aggregation", &WidgetConfig::aggregation), field("group_by", &WidgetConfig::group_by));

constexpr auto kRelativeFields =
    std::make_tuple(field("amount", &RelativeTime::amount), field("unit", &RelativeTime::unit));

// start and end are plain strings while relative is optional, so a range with a relative span
// still carries both texts, even if they are empty.
constexpr auto kTimeRangeFields = std::make_tuple(field("start", &DashboardTimeRange::start),
                                                  field("end", &DashboardTimeRange::end),
                                                  field("relative", &DashboardTimeRange::relative));

constexpr auto kOptionFields =
    std::make_tuple(field("label", &VariableOption::label), field("value", &VariableOption::value));

// default_value is a free JSON value, so a number, a text, a list or null all fit without a change
// to this table. options and query are independent optionals; the record itself allows both, one
// or neither.
constexpr auto kVariableFields = std::make_tuple(
    field("name", &DashboardVariable::name), field("var_type", &DashboardVariable::var_type),
    field("label", &DashboardVariable::label),
    field("default_value", &DashboardVariable::default_value),
    field("options", &DashboardVariable::options), field("query", &DashboardVariable::query));

// A widget does not name its dashboard: it belongs to one by standing in that dashboard's widgets
// list. Its refresh_interval is optional, whereas the dashboard's own is a plain number.
constexpr auto kWidgetFields = std::make_tuple(
    field("id", &DashboardWidget::id), field("widget_type", &DashboardWidget::widget_type),
    field("title", &DashboardWidget::title), field("position", &DashboardWidget::position),
    field("config", &DashboardWidget::config), field("query", &DashboardWidget::query),
    field("database", &DashboardWidget::database),
    field("refresh_interval", &DashboardWidget::refresh_interval));

constexpr auto kDashboardFields = std::make_tuple(
    field("id", &Dashboard::id), field("name", &Dashboard::name),
    field("description", &Dashboard::description), field("layout", &Dashboard::layout),
    field("widgets", &Dashboard::widgets), field("refresh_interval", &Dashboard::refresh_interval),
    field("time_range", &Dashboard::time_range), field("variables", &Dashboard::variables),
    field("created_at", &Dashboard::created_at), field("updated_at", &Dashboard::updated_at));

// Has no id, widgets, variables or timestamps, so whatever builds a Dashboard from this request
// must supply them.
constexpr auto kCreateDashboardFields =
    std::make_tuple(field("name", &CreateDashboardRequest::name),
                    field("description", &CreateDashboardRequest::description),
                    field("layout", &CreateDashboardRequest::layout),
                    field("refresh_interval", &CreateDashboardRequest::refresh_interval),
                    field("time_range", &CreateDashboardRequest::time_range));

// Only id is a plain member; the rest are optionals, so a request can tell "not given" from a
// given value. For variables that means unset and an empty list are two different requests. There
// is no widgets row: widgets have requests of their own.
constexpr auto kUpdateDashboardFields = std::make_tuple(
    field("id", &UpdateDashboardRequest::id), field("name", &UpdateDashboardRequest::name),
    field("description", &UpdateDashboardRequest::description),
    field("layout", &UpdateDashboardRequest::layout),
    field("refresh_interval", &UpdateDashboardRequest::refresh_interval),
    field("time_range", &UpdateDashboardRequest::time_range),
    field("variables", &UpdateDashboardRequest::variables));

// The rows of kWidgetFields with dashboard_id in place of id, since the widget has no id yet when
// it is asked for. A new widget member that callers may set belongs in both tables.
constexpr auto kCreateWidgetFields = std::make_tuple(
    field("dashboard_id", &CreateWidgetRequest::dashboard_id),
    field("widget_type", &CreateWidgetRequest::widget_type),
    field("title", &CreateWidgetRequest::title), field("position", &CreateWidgetRequest::position),
    field("config", &CreateWidgetRequest::config), field("query", &CreateWidgetRequest::query),
    field("database", &CreateWidgetRequest::database),
    field("refresh_interval", &CreateWidgetRequest::refresh_interval));

// There is no widget_type row, so this request cannot express a change of kind. position travels
// as a whole rectangle of plain numbers: to move a widget from x 0 to x 2, the request must also
// repeat its y, width and height, or those carry other values.
constexpr auto kUpdateWidgetFields = std::make_tuple(
    field("dashboard_id", &UpdateWidgetRequest::dashboard_id),
    field("widget_id", &UpdateWidgetRequest::widget_id),
    field("title", &UpdateWidgetRequest::title), field("position", &UpdateWidgetRequest::position),
    field("config", &UpdateWidgetRequest::config), field("query", &UpdateWidgetRequest::query),
    field("database", &UpdateWidgetRequest::database),
    field("refresh_interval", &UpdateWidgetRequest::refresh_interval));

}  // namespace

// The record name may differ from the C++ type, as with DashboardTimeRange, which goes by
// "TimeRange". The tables sit in an unnamed namespace, so these bindings have to stay in the same
// source file as the tables.
QV_JSON_RECORD_IMPL(quorvanta::models::DashboardLayout, "DashboardLayout", kLayoutFields)
QV_JSON_RECORD_IMPL(quorvanta::models::WidgetPosition, "WidgetPosition", kPositionFields)
QV_JSON_RECORD_IMPL(quorvanta::models::Threshold, "Threshold", kThresholdFields)
QV_JSON_RECORD_IMPL(quorvanta::models::WidgetConfig, "WidgetConfig", kConfigFields)
QV_JSON_RECORD_IMPL(quorvanta::models::RelativeTime, "RelativeTime", kRelativeFields)
QV_JSON_RECORD_IMPL(quorvanta::models::DashboardTimeRange, "TimeRange", kTimeRangeFields)
QV_JSON_RECORD_IMPL(quorvanta::models::VariableOption, "VariableOption", kOptionFields)
QV_JSON_RECORD_IMPL(quorvanta::models::DashboardVariable, "DashboardVariable", kVariableFields)
QV_JSON_RECORD_IMPL(quorvanta::models::DashboardWidget, "DashboardWidget", kWidgetFields)
QV_JSON_RECORD_IMPL(quorvanta::models::Dashboard, "Dashboard", kDashboardFields)
QV_JSON_RECORD_IMPL(quorvanta::models::CreateDashboardRequest, "CreateDashboardRequest",
                    kCreateDashboardFields)
QV_JSON_RECORD_IMPL(quorvanta::models::UpdateDashboardRequest, "UpdateDashboardRequest",
                    kUpdateDashboardFields)
QV_JSON_RECORD_IMPL(quorvanta::models::CreateWidgetRequest, "CreateWidgetRequest",
                    kCreateWidgetFields)
QV_JSON_RECORD_IMPL(quorvanta::models::UpdateWidgetRequest, "UpdateWidgetRequest",
                    kUpdateWidgetFields)
