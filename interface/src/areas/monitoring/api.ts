// The performance commands. Their answers are read as plain JSON records: figures nothing
// measured are null and named in the record's `unavailable` list.
import { api } from "../../core/api";
import type { ExactNumber } from "../../core/json";

/** An answer as the channel reads it: numbers a JS number would change are ExactNumbers. */
export type Json = null | boolean | number | ExactNumber | string | Json[] | { [k: string]: Json };
export type JsonRecord = { [k: string]: Json };

export interface MetricPoint {
  timestamp: string;
  value: number | null;
}

export interface DataSourceMetrics {
  connectionId: string;
  connectionName: string;
  databaseName: string;
  dbType: string;
  dbVersion: string | null;
  status: string;
  timestamp: string;
  isConnected: boolean;
  connectionLatency: number | null;
  activeQueries: number;
  totalQueriesToday: number;
  averageQueryTime: number;
  slowQueriesCount: number;
  failedQueriesCount: number;
  databaseSize: number | null;
  tableCount: number | null;
  recordCount: number | null;
  healthScore: string;
  issues: string[];
  recommendations: string[];
  unavailable: string[];
}

export interface HistoryItem {
  timestamp: string;
  latency: number;
  queries: number;
  errors: number;
  cpu: number;
  memory: number;
}

export interface MonitoringConfig {
  alertThresholds: { cpuUsage: number; diskUsage: number; memoryUsage: number; queryLatency: number };
  autoRefresh: boolean;
  enabledMetrics: string[];
  refreshInterval: number;
  timeRange: string;
}

export interface OptimisationEntry {
  id: string;
  timestamp: string;
  connection_id: string;
  database: string;
  original_query: string;
  optimized_query: string;
  optimization_result: Json;
  context: Json;
  performance: Json;
  user_feedback: Json | null;
  tags: string[];
  metadata: Json;
}

export interface TimeRange {
  start: string;
  end: string;
}

export const monitoringApi = {
  opened: (openedDatasources: string[]) => api().call<DataSourceMetrics[]>("get_opened_datasources_performance", { openedDatasources }),
  details: (datasourceKey: string) => api().call<DataSourceMetrics>("get_datasource_performance_details", { datasourceKey }),
  history: (datasourceKey: string, timeRange: string) =>
    api().call<{ connectionId: string; databaseName: string; history: HistoryItem[] }>("get_datasource_performance_history", { datasourceKey, timeRange }),
  config: () => api().call<MonitoringConfig>("get_performance_monitoring_config"),
  updateConfig: (config: MonitoringConfig) => api().call<null>("update_performance_monitoring_config", { config }),

  metrics: (connectionId: string | null, timeRange: string) => api().call<JsonRecord>("get_performance_metrics", { connectionId, timeRange }),
  metricsResult: (connectionId: string) => api().call<JsonRecord>("get_performance_metrics_result", { connectionId, monitoringMode: "remote", timeRange: null }),
  systemMetrics: (connectionId: string, monitoringMode: string) => api().call<JsonRecord>("get_system_performance_metrics", { connectionId, monitoringMode, timeRange: null }),
  storage: (connectionId: string) => api().call<JsonRecord>("get_storage_analysis_report", { connectionId }),
  slowLog: (connectionId: string, options: { limit: number; minDuration: number; orderBy: string }) =>
    api().call<{ queries: JsonRecord[]; total: number }>("get_slow_query_log", { connectionId, options }),
  slowAnalysis: (limit: number) => api().call<JsonRecord[]>("get_slow_query_analysis", { limit }),
  suggestions: (query: string) => api().call<JsonRecord>("get_query_optimization_suggestions", { query }),
  record: (query: string, database: string, connectionId: string, executionTime: number, rowsReturned: number, success: boolean) =>
    api().call<null>("record_query_performance", { query, database, connectionId, executionTime, rowsReturned, success }),
  health: (connectionId: string) => api().call<JsonRecord>("perform_health_check", { connectionId }),
  locks: (connectionId: string, timeRange: TimeRange | null) => api().call<JsonRecord>("analyze_lock_waits", { connectionId, timeRange }),
  /** The server's bottlenecks ("remote") or this machine's ("local"). */
  bottlenecks: (connectionId: string, monitoringMode: string, timeRange: TimeRange | null) =>
    monitoringMode === "remote"
      ? api().call<JsonRecord[]>("detect_performance_bottlenecks", { connectionId, timeRange })
      : api().call<JsonRecord[]>("detect_performance_bottlenecks_with_mode", { connectionId, monitoringMode, timeRange }),
  report: (connectionId: string, timeRange: TimeRange | null) => api().call<JsonRecord>("generate_performance_report", { connectionId, timeRange }),
  localReport: (connectionId: string, timeRange: TimeRange | null) =>
    api().call<JsonRecord>("generate_local_performance_report", { connectionId, timeRange, monitoringMode: "local" }),
  poolStats: (connectionId: string, timeRange: TimeRange | null) => api().call<JsonRecord>("get_connection_pool_stats_perf", { connectionId, timeRange }),

  // The optimisation history answers its entries as JSON text.
  optimisations: async (connectionId: string | null, limit: number, offset: number) =>
    JSON.parse(await api().call<string>("get_optimization_history", { connectionId, limit, offset })) as OptimisationEntry[],
  keepOptimisation: (e: { connectionId: string; database: string; originalQuery: string; optimizedQuery: string; optimizationResult: Json }) =>
    api().call<string>("add_optimization_history", { ...e, context: {}, performance: {}, tags: [], metadata: {} }),
  optimisationFeedback: (entryId: string, feedback: Json) => api().call<null>("update_optimization_feedback", { entryId, feedback }),
  deleteOptimisation: (entryId: string) => api().call<null>("delete_optimization_history", { entryId }),
  clearOptimisations: () => api().call<null>("clear_optimization_history"),
  exportOptimisations: () => api().call<string>("load_optimization_history"),
  importOptimisations: (data: string) => api().call<null>("save_optimization_history", { data }),

  startMonitor: () => api().call<null>("start_system_monitoring"),
  stopMonitor: () => api().call<null>("stop_system_monitoring"),
  monitorRunning: () => api().call<boolean>("get_system_monitoring_status"),
  monitorHealth: () => api().call<JsonRecord>("check_performance_monitoring_health"),
};
