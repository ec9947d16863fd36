// The dashboard commands and the records they carry (snake_case, as the core writes them).
import { api } from "../../core/api";
import type { DashboardTimeRange } from "./query";

export interface DashboardLayout {
  columns: number;
  rows: number;
  gap: number;
}

export interface WidgetPosition {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Threshold {
  value: number;
  color: string;
  label: string;
}

export interface WidgetConfig {
  chart_type?: string | null;
  color_scheme?: string | null;
  show_legend?: boolean | null;
  show_grid?: boolean | null;
  y_axis_label?: string | null;
  x_axis_label?: string | null;
  thresholds?: Threshold[] | null;
  aggregation?: string | null;
  group_by?: string[] | null;
}

/** "chart", "table" or "metric" (a single value). */
export type WidgetType = "chart" | "table" | "metric";

export interface DashboardWidget extends WidgetFields {
  id: string;
}

export interface VariableOption {
  label: string;
  value: unknown;
}

export interface DashboardVariable {
  name: string;
  var_type: string;
  label: string;
  default_value: unknown;
  options: VariableOption[] | null;
  query: string | null;
}

export interface Dashboard {
  id: string;
  name: string;
  description: string | null;
  layout: DashboardLayout;
  widgets: DashboardWidget[];
  refresh_interval: number;
  time_range: DashboardTimeRange;
  variables: DashboardVariable[];
  created_at: string;
  updated_at: string;
}

export interface ChartType {
  id: string;
  name: string;
  description: string;
  icon: string;
  category: string;
}

export interface ColorScheme {
  id: string;
  name: string;
  colors: string[];
}

export interface DashboardChanges {
  name?: string;
  description?: string;
  layout?: DashboardLayout;
  refresh_interval?: number;
  time_range?: DashboardTimeRange;
  variables?: DashboardVariable[];
}

export interface WidgetFields {
  widget_type: string;
  title: string;
  position: WidgetPosition;
  config: WidgetConfig;
  query: string;
  /** "{connection id}/{database}": the widget's data source. */
  database: string;
  refresh_interval: number | null;
}

export const dashboardsApi = {
  list: () => api().call<Dashboard[]>("get_dashboards"),
  get: (dashboardId: string) => api().call<Dashboard>("get_dashboard", { dashboardId }),
  create: (request: { name: string; description: string | null; layout: DashboardLayout; refresh_interval: number; time_range: DashboardTimeRange }) =>
    api().call<string>("create_dashboard", { request }),
  update: (id: string, changes: DashboardChanges) => api().call<null>("update_dashboard", { request: { id, ...changes } }),
  remove: (dashboardId: string) => api().call<null>("delete_dashboard", { dashboardId }),
  duplicate: (dashboardId: string, newName: string) => api().call<string>("duplicate_dashboard", { dashboardId, newName }),
  addWidget: (dashboardId: string, w: WidgetFields) => api().call<string>("add_widget_to_dashboard", { request: { dashboard_id: dashboardId, ...w } }),
  updateWidget: (dashboardId: string, widgetId: string, changes: Partial<Omit<WidgetFields, "widget_type">>) =>
    api().call<null>("update_dashboard_widget", { request: { dashboard_id: dashboardId, widget_id: widgetId, ...changes } }),
  removeWidget: (dashboardId: string, widgetId: string) => api().call<null>("remove_widget_from_dashboard", { dashboardId, widgetId }),
  chartTypes: () => api().call<ChartType[]>("get_chart_types"),
  colorSchemes: () => api().call<ColorScheme[]>("get_color_schemes"),
  /**
   * A widget's or a variable's statement; the answer as text, parsed once by the caller. The
   * history keeps these runs as the dashboard's, apart from the person's own.
   */
  queryText: (connectionId: string, database: string | null, query: string) => api().executeQueryText({ connectionId, database, query, origin: "dashboard" }),
  databases: (connectionId: string) => api().getDatabases(connectionId),
};
