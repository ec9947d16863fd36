// The dashboards the core holds, the catalogues of chart kinds and colour schemes, and what each
// widget's last run answered.
import { signal } from "@preact/signals";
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
    const text = await dashboardsApi.queryText(conn.id, source.database, statement);
    const view = toResultView(parseResult(text), Math.round(performance.now() - started), timeUnitOf(conn));
    const failed = view.errors.length > 0 && view.series.length === 0 ? view.errors.map((e) => e.text).join("\n") : null;
    setRun(w.id, { running: false, view, error: failed, at: new Date() });
  } catch (e) {
    setRun(w.id, { running: false, view: null, error: errorMessage(e), at: new Date() });
  }
}

/** The choices of the dashboards' variables that take them from a query, by dashboard and variable. */
export const queryChoices = signal<Record<string, Record<string, { values: string[]; error: string | null }>>>({});

/** The values of a variable's answer: the "value" column (SHOW TAG VALUES), else the first one besides time. */
export function choicesOf(view: ResultView): string[] {
  const out = new Set<string>();
  for (const s of view.series) {
    let at = s.columns.indexOf("value");
    if (at < 0) at = s.columns.findIndex((c) => c !== "time");
    if (at < 0) continue;
    for (const row of s.rows) {
      const v = row[at];
      if (v !== null && v !== undefined) out.add(String(v));
    }
  }
  return [...out];
}

/**
 * Runs the statement of each variable that has one through the connection and database of the
 * dashboard's first widget with a source (the way the widgets run theirs), with the time range
 * put in; its answer's values become the variable's choices.
 */
export async function loadVariableChoices(d: Dashboard, noSource: string): Promise<void> {
  const withQuery = d.variables.filter((v) => v.query && v.query.trim() !== "");
  if (withQuery.length === 0) return;
  await connectionsLoaded();
  const widget = d.widgets.find((w) => connections.value.some((c) => c.id === splitSource(w.database).connectionId));
  const source = widget ? splitSource(widget.database) : null;
  const conn = source ? connections.value.find((c) => c.id === source.connectionId) : undefined;
  const found: Record<string, { values: string[]; error: string | null }> = {};
  for (const v of withQuery) {
    if (!conn || !source) {
      found[v.name] = { values: [], error: noSource };
      continue;
    }
    try {
      if (stateOf(conn.id) !== "connected") await connect(conn.id);
      const statement = substitute(v.query!, {}, d.time_range, dialectOf(conn.dbType, conn.defaultQueryLanguage, conn.version));
      const view = toResultView(parseResult(await dashboardsApi.queryText(conn.id, source.database, statement)), 0);
      const failed = view.errors.length > 0 && view.series.length === 0 ? view.errors.map((e) => e.text).join("\n") : null;
      found[v.name] = { values: choicesOf(view), error: failed };
    } catch (e) {
      found[v.name] = { values: [], error: errorMessage(e) };
    }
  }
  queryChoices.value = { ...queryChoices.value, [d.id]: found };
}

/**
 * Each variable's value: the one chosen in the page, else its default; a variable whose choices
 * come from a query takes its first choice when neither is among them.
 */
export function variableValues(d: Dashboard, chosen: Record<string, VariableValue>): Record<string, VariableValue> {
  const out: Record<string, VariableValue> = {};
  const fromQuery = queryChoices.value[d.id] ?? {};
  for (const v of d.variables) {
    const c = chosen[v.name];
    let value = c !== undefined ? c : (v.default_value as VariableValue) ?? "";
    const q = fromQuery[v.name];
    if (q && q.values.length > 0 && !q.values.includes(String(value))) value = q.values[0];
    out[v.name] = value;
  }
  return out;
}
