// The connection area's own calls of the core: a connection's details, its pool, every
// connection's health and the background health monitor.
import { api } from "../../core/api";
import type { ConnectionStatus, ConnectionTestResult } from "../../core/types";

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

export const connectionApi = {
  info: (connectionId: string) => api().call<ConnectionInfo>("get_connection_info", { connectionId }),
  poolStats: (connectionId: string) => api().call<PoolStats>("get_connection_pool_stats", { connectionId }),
  /** The connections that have a live client, by id. */
  healthAll: () => api().call<Record<string, ConnectionTestResult>>("health_check_all_connections"),
  startMonitoring: (intervalSeconds: number) => api().call<null>("start_connection_monitoring", { intervalSeconds }),
  stopMonitoring: () => api().call<null>("stop_connection_monitoring"),
};
