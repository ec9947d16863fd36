// What the monitoring screen shares: the connection it looks at, the data sources open in the
// page, the monitoring settings of this window, and the slow runs reported to the core.
import { effect, signal } from "@preact/signals";
import { connections, stateOf } from "../../stores/connections";
import { activeTab, lastRun, tabs } from "../../stores/tabs";
import { children, nodeContext, nodeKey } from "../../stores/tree";
import { monitoringApi, type Json, type JsonRecord, type MonitoringConfig, type TimeRange } from "./api";

export type { DataSourceMetrics, Json, JsonRecord, MonitoringConfig, OptimisationEntry, TimeRange } from "./api";

export const monitorConnection = signal<string | null>(null);
/** The settings as last saved in this window; the core answers its fixed ones until then. */
export const monitorConfig = signal<MonitoringConfig | null>(null);

export interface OpenSource {
  connectionId: string;
  database: string;
}

/**
 * The data sources a person has open: for each connected connection, its own database, the
 * databases of its query tabs ("default" for a tab without one, as the statistics count it) and
 * the databases listed in its tree. In order of the connections, each key once.
 */
export function openSources(
  conns: { id: string; database: string | null; dbType: string }[],
  connected: (id: string) => boolean,
  tabTargets: { connectionId: string | null; database: string | null }[],
  treeDatabases: (id: string) => string[],
): OpenSource[] {
  const out: OpenSource[] = [];
  const seen = new Set<string>();
  const add = (connectionId: string, database: string) => {
    const key = connectionId + "/" + database;
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ connectionId, database });
  };
  for (const c of conns) {
    if (c.dbType === "object-storage" || !connected(c.id)) continue;
    if (c.database) add(c.id, c.database);
    for (const t of tabTargets) if (t.connectionId === c.id) add(c.id, t.database || "default");
    for (const db of treeDatabases(c.id)) add(c.id, db);
  }
  return out;
}

export function currentSources(): OpenSource[] {
  const tree = children.value;
  return openSources(
    connections.value,
    (id) => stateOf(id) === "connected",
    tabs.value.filter((t) => t.kind === "query").map((t) => ({ connectionId: t.connectionId.value, database: t.database.value })),
    (id) => {
      const root = tree[nodeKey(id, "")];
      if (!root || root.state !== "ok") return [];
      return root.nodes.map((n) => nodeContext(n).database).filter((d): d is string => !!d);
    },
  );
}

/** Statements slower than this are the core's slow queries. */
export const SLOW_MS = 5000;

let watching = false;
/** Reports each slow run of a query tab to the core's slow-query store. */
export function reportSlowRuns(): void {
  if (watching) return;
  watching = true;
  let last = lastRun.peek();
  effect(() => {
    const run = lastRun.value;
    if (!run || run === last) return;
    last = run;
    const tab = activeTab();
    if (!tab || tab.kind !== "query" || !tab.connectionId.peek() || !tab.lastQuery.peek() || run.ms <= SLOW_MS) return;
    monitoringApi
      .record(tab.lastQuery.peek()!, tab.database.peek() ?? "default", tab.connectionId.peek()!, Math.round(run.ms), run.rows, run.ok)
      .catch(() => undefined);
  });
}

/** The program's monitoring settings, taken once the screen opens while the window has saved none of its own. */
export function loadMonitorConfig(): void {
  if (!monitorConfig.value)
    monitoringApi
      .config()
      .then((c) => (monitorConfig.value = monitorConfig.value ?? c))
      .catch(() => undefined);
}

/** The settings as the core holds them, before this window saved its own. */
export const fixedMonitorConfig = monitoringApi.config;

/** Saves the settings; from then on they are this window's. */
export async function saveMonitorConfig(config: MonitoringConfig): Promise<void> {
  await monitoringApi.updateConfig(config);
  monitorConfig.value = config;
}

// The figures of the data sources open in the page.
export const openedSourceFigures = monitoringApi.opened;
export const sourceFigures = monitoringApi.details;
export const sourceHistory = monitoringApi.history;

// The server's figures and reports for one connection.
export const serverMetrics = monitoringApi.metrics;
export const serverCharts = monitoringApi.metricsResult;
export const systemFigures = monitoringApi.systemMetrics;
export const storageReport = monitoringApi.storage;
export const slowLog = monitoringApi.slowLog;
export const slowAnalysis = monitoringApi.slowAnalysis;
export const adviceOn = monitoringApi.suggestions;
export const healthCheck = monitoringApi.health;
export const lockWaits = monitoringApi.locks;
export const bottlenecks = (connectionId: string, mode: string, range: TimeRange | null) => monitoringApi.bottlenecks(connectionId, mode, range) as Promise<Json>;
export const performanceReport = monitoringApi.report;
export const localReport = monitoringApi.localReport;
export const poolFigures = monitoringApi.poolStats;

// This machine's monitor.
export const monitorRunning = monitoringApi.monitorRunning;
export const monitorHealth = monitoringApi.monitorHealth;
/** Starts the monitor when it is off, stops it when it runs. */
export const switchMonitor = (running: boolean) => (running ? monitoringApi.stopMonitor() : monitoringApi.startMonitor());

// The history of optimisation advice.
export const optimisations = (connectionId: string | null) => monitoringApi.optimisations(connectionId, 50, 0);
export const optimisationFeedback = (entryId: string, helpful: boolean) => monitoringApi.optimisationFeedback(entryId, { helpful });
export const deleteOptimisation = monitoringApi.deleteOptimisation;
export const clearOptimisations = monitoringApi.clearOptimisations;
export const exportOptimisations = monitoringApi.exportOptimisations;
export const replaceOptimisations = monitoringApi.importOptimisations;

/** Keeps the advice of a statement in the history. */
export async function keepAdvice(connectionId: string, database: string, statement: string, advice: JsonRecord): Promise<void> {
  const better = typeof advice.optimized_query === "string" && advice.optimized_query ? advice.optimized_query : statement;
  await monitoringApi.keepOptimisation({ connectionId, database, originalQuery: statement, optimizedQuery: better, optimizationResult: advice });
}
