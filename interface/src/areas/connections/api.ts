// The connection area's own calls of the core: testing and detecting a server, a connection's
// details, its pool, every connection's health and the background health monitor.
import { api } from "../../core/api";
import type { ConnectionConfig, ConnectionStatus, ConnectionTestResult } from "../../core/types";
import type { ConfigSuggestions } from "./model";

export interface ConnectionInfo {
  id: string;
  name: string;
  dbType: string;
  host: string;
  port: number;
  username: string | null;
  status: ConnectionStatus | null;
  /** What the server says of itself; only while connected. */
  serverInfo: unknown;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface PoolStats {
  connection_id: string;
  total_connections: number;
  active_connections: number;
  idle_connections: number;
  available_permits: number;
  max_connections: number;
}

export type DetectionRequest = Parameters<ReturnType<typeof api>["detectVersion"]>[0];
export type DetectionAnswer = Awaited<ReturnType<ReturnType<typeof api>["detectVersion"]>>;

export const connectionApi = {
  test: (connectionId: string) => api().testConnection(connectionId),
  testNew: (config: ConnectionConfig) => api().testNewConnection(config),
  /** The kinds of server detection knows. */
  supportedTypes: () => api().call<string[]>("get_supported_database_types"),
  detectVersion: (request: DetectionRequest) => api().detectVersion(request),
  quickDetect: (host: string, port: number) => api().call<string>("quick_detect_database_type", { host, port }),
  validateDetected: (request: DetectionRequest) => api().call<boolean>("validate_detected_connection", { request }),
  suggestions: (detectionResult: DetectionAnswer["result"]) =>
    api().call<ConfigSuggestions>("generate_connection_config_suggestions", { detectionResult }),

  info: (connectionId: string) => api().call<ConnectionInfo>("get_connection_info", { connectionId }),
  poolStats: (connectionId: string) => api().call<PoolStats>("get_connection_pool_stats", { connectionId }),
  /** The connections that have a live client, by id. */
  healthAll: () => api().call<Record<string, ConnectionTestResult>>("health_check_all_connections"),
  startMonitoring: (intervalSeconds: number) => api().call<null>("start_connection_monitoring", { intervalSeconds }),
  stopMonitoring: () => api().call<null>("stop_connection_monitoring"),
};
