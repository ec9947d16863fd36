// Records and state the store and area tests start from: a saved connection as the core lists
// it, an update check's answer, and the shared stores emptied.
import { connections, statuses } from "../../src/stores/connections";
import { children } from "../../src/stores/tree";
import { lastRun, tabs } from "../../src/stores/tabs";
import type { UpdateInfo } from "../../src/areas/updates/api";
import type { ConnectionConfig } from "../../src/core/types";

/** A 1.x InfluxDB connection named after its id, with `over` on top. */
export function connectionConfig(id: string, over: Partial<ConnectionConfig> = {}): ConnectionConfig {
  return {
    id, name: id, description: null, dbType: "influxdb", version: "1.x", host: "127.0.0.1", port: 8086,
    username: null, password: null, database: null, ssl: false, timeout: 30, connectionTimeout: 30, queryTimeout: 60,
    defaultQueryLanguage: "InfluxQL", proxyConfig: null, retentionPolicy: null, v2Config: null, driverConfig: null, ...over,
  };
}

/** The answer of a check that found v1.0.0, with `over` on top. */
export function updateInfo(over: Partial<UpdateInfo> = {}): UpdateInfo {
  return {
    available: true,
    current_version: "0.9.9",
    latest_version: "v1.0.0",
    release_notes: "## v1.0.0",
    download_url: "http://127.0.0.1:1/files/Quorvanta_1.0.0_amd64.deb",
    release_url: "https://example.test/r/v1.0.0",
    published_at: "2026-05-01T00:00:00Z",
    is_skipped: false,
    ...over,
  };
}

/** No connections, statuses, tree children, tabs or last run. */
export function emptyStores(): void {
  connections.value = [];
  statuses.value = {};
  children.value = {};
  tabs.value = [];
  lastRun.value = null;
}
