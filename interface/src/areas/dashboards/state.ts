// The dashboards the core holds, the catalogues of chart kinds and colour schemes, and what each
// widget's last run answered.
import { signal } from "@preact/signals";
import { api } from "../../core/api";
import { connections, connectionsLoaded, connect, stateOf } from "../../stores/connections";
import { errorMessage } from "../../stores/notices";
import { parseResult, timeUnitOf, toResultView, type ResultView } from "../../stores/results";
import { dashboardsApi, type ChartType, type ColorScheme, type Dashboard, type DashboardWidget } from "./api";
import { dialectOf, splitSource, substitute, type VariableValue } from "./query";

export const dashboardList = signal<Dashboard[]>([]);
export const listError = signal<string | null>(null);
export const chartTypes = signal<ChartType[]>([]);
export const colorSchemes = signal<ColorScheme[]>([]);

export async function loadDashboards(): Promise<void> {
  try {
    dashboardList.value = await dashboardsApi.list();
    listError.value = null;
  } catch (e) {
    listError.value = errorMessage(e);
  }
}

let catalogues: Promise<void> | null = null;
/** The core's chart kinds and colour schemes, asked for once. */
export function loadCatalogues(): Promise<void> {
  if (!catalogues)
    catalogues = Promise.all([dashboardsApi.chartTypes(), dashboardsApi.colorSchemes()])
      .then(([c, s]) => {
        chartTypes.value = c;
        colorSchemes.value = s;
      })
      .catch(() => {
        catalogues = null;
      });
  return catalogues;
}

export interface WidgetRun {
  running: boolean;
  view: ResultView | null;
  error: string | null;
  /** The statement as it was sent, variables in place. */
  statement: string | null;
  at: Date | null;
}

export const runs = signal<Record<string, WidgetRun>>({});

function setRun(id: string, r: Partial<WidgetRun>) {
  const old = runs.value[id] ?? { running: false, view: null, error: null, statement: null, at: null };
  runs.value = { ...runs.value, [id]: { ...old, ...r } };
}

/** Runs a widget's statement on its connection (connecting it first when it is not). */
export async function runWidget(d: Dashboard, w: DashboardWidget, values: Record<string, VariableValue>, noSource: string): Promise<void> {
  const source = splitSource(w.database);
  // A dashboard opened while the page starts waits for the saved connections.
  await connectionsLoaded();
  const conn = connections.value.find((c) => c.id === source.connectionId);
  if (!conn) {
    setRun(w.id, { running: false, view: null, error: noSource, statement: null, at: new Date() });
    return;
  }
  const statement = substitute(w.query, values, d.time_range, dialectOf(conn.dbType, conn.defaultQueryLanguage, conn.version));
  setRun(w.id, { running: true, statement });
  const started = performance.now();
  try {
    if (stateOf(conn.id) !== "connected") await connect(conn.id);
    const text = await api().executeQueryText({ connectionId: conn.id, database: source.database, query: statement });
    const view = toResultView(parseResult(text), Math.round(performance.now() - started), timeUnitOf(conn));
    const failed = view.errors.length > 0 && view.series.length === 0 ? view.errors.map((e) => e.text).join("\n") : null;
    setRun(w.id, { running: false, view, error: failed, at: new Date() });
  } catch (e) {
    setRun(w.id, { running: false, view: null, error: errorMessage(e), at: new Date() });
  }
}

/** Each variable's value: the one chosen in the page, else its default. */
export function variableValues(d: Dashboard, chosen: Record<string, VariableValue>): Record<string, VariableValue> {
  const out: Record<string, VariableValue> = {};
  for (const v of d.variables) {
    const c = chosen[v.name];
    out[v.name] = c !== undefined ? c : (v.default_value as VariableValue) ?? "";
  }
  return out;
}
