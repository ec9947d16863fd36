// What the monitoring screen shares: the connection it looks at, the data sources open in the
// page, the monitoring settings of this window, and the slow runs reported to the core.
import { effect, signal } from "@preact/signals";
import { connections, stateOf } from "../../stores/connections";
import { activeTab, lastRun, tabs } from "../../stores/tabs";
import { children, nodeContext, nodeKey } from "../../stores/tree";
import { monitoringApi, type MonitoringConfig } from "./api";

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
