// The dashboards the core holds, the catalogues of chart kinds and colour schemes, and what each
// widget's last run answered.
import { signal } from "@preact/signals";
import { connections, connectionsLoaded, connect, stateOf } from "../../stores/connections";
import { t } from "../../stores/i18n";
import { errorMessage, notify, reportError } from "../../stores/notices";
import { parseResult, timeUnitOf, toResultView, type ResultView } from "../../stores/results";
import { setParams, type Tab } from "../../stores/tabs";
import {
  dashboardsApi,
  type ChartType,
  type ColorScheme,
  type Dashboard,
  type DashboardChanges,
  type DashboardVariable,
  type DashboardWidget,
  type WidgetFields,
  type WidgetType,
} from "./api";
import { changedIds, firstFree, moveWidget, type Placed } from "./layout";
import { dialectOf, splitSource, substitute, type DashboardTimeRange, type VariableValue } from "./query";

export type { Dashboard, DashboardVariable, DashboardWidget, WidgetType } from "./api";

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

// The dashboards' list and their widgets, as the dialogs change them.
export const createDashboard = (request: Parameters<typeof dashboardsApi.create>[0]) => dashboardsApi.create(request);
export const updateDashboard = (id: string, changes: DashboardChanges) => dashboardsApi.update(id, changes);
export const removeDashboard = (id: string) => dashboardsApi.remove(id);
export const duplicateDashboard = (id: string, name: string) => dashboardsApi.duplicate(id, name);
/** The databases a widget's connection offers, connecting it first when it is not. */
export async function databasesOf(connectionId: string): Promise<string[]> {
  if (stateOf(connectionId) !== "connected") await connect(connectionId);
  return dashboardsApi.databases(connectionId);
}

/**
 * Stores a widget: a changed one (and the widgets its new size pushes aside), or a new one in
 * the first free place of the grid.
 */
export async function saveWidget(
  d: Dashboard,
  w: DashboardWidget | null,
  kind: WidgetType,
  fields: Omit<WidgetFields, "widget_type" | "position">,
  size: { width: number; height: number },
  placed: Placed[],
  columns: number,
): Promise<void> {
  if (w) {
    await dashboardsApi.updateWidget(d.id, w.id, fields);
    if (size.width !== w.position.width || size.height !== w.position.height) {
      const after = moveWidget(placed, w.id, { ...w.position, width: size.width, height: size.height }, columns);
      const at = new Map(after.map((x) => [x.id, x.position]));
      for (const id of changedIds(placed, after)) await dashboardsApi.updateWidget(d.id, id, { position: at.get(id)! });
    }
  } else {
    const position = firstFree(placed, size.width, size.height, columns);
    await dashboardsApi.addWidget(d.id, { widget_type: kind, position, ...fields });
    notify("info", t("dashboards.widgetAdded", { title: fields.title }));
  }
}

function keptChoices(kept: unknown): Record<string, VariableValue> {
  return kept && typeof kept === "object" && !Array.isArray(kept) ? (kept as Record<string, VariableValue>) : {};
}

/**
 * One dashboard as its tab shows it: the dashboard as the core last answered it (or its refusal),
 * the values chosen for its variables (kept with the tab, so that a restart shows them again),
 * its runs and its changes.
 */
export class DashboardModel {
  readonly dashboard = signal<Dashboard | null>(null);
  readonly error = signal<string | null>(null);
  readonly chosen;

  constructor(private readonly tab: Tab) {
    this.chosen = signal<Record<string, VariableValue>>(keptChoices(tab.params.peek().chosen));
  }

  /** Reads the dashboard again; the tab takes its name. */
  async reload(): Promise<Dashboard | null> {
    try {
      const fresh = await dashboardsApi.get(String(this.tab.params.peek().id ?? ""));
      this.dashboard.value = fresh;
      this.error.value = null;
      this.tab.title.value = fresh.name;
      return fresh;
    } catch (e) {
      this.error.value = errorMessage(e);
      return null;
    }
  }

  /** The variables' choices from their statements first, then the widgets with the values. */
  async runAll(dash: Dashboard | null = this.dashboard.peek(), pick = this.chosen.peek()): Promise<void> {
    if (!dash) return;
    await loadVariableChoices(dash, t("dashboards.noSource"));
    const values = variableValues(dash, pick);
    for (const w of dash.widgets) void runWidget(dash, w, values, t("dashboards.noSource"));
  }

  /** The dashboard opens: the catalogues, the dashboard, then every widget's run. */
  open(): void {
    void loadCatalogues();
    void this.reload().then((fresh) => fresh && this.runAll(fresh));
  }

  /** Reads the dashboard again after a change, then runs it. */
  async changed(): Promise<void> {
    const fresh = await this.reload();
    if (fresh) void this.runAll(fresh);
  }

  /** The dashboard's own interval, and each widget's where it has one; answers their end. */
  keepRunning(d: Dashboard, chosen: Record<string, VariableValue>): () => void {
    const timers: ReturnType<typeof setInterval>[] = [];
    const values = variableValues(d, chosen);
    if (d.refresh_interval > 0) timers.push(setInterval(() => void this.runAll(this.dashboard.peek(), chosen), d.refresh_interval * 1000));
    for (const w of d.widgets)
      if (w.refresh_interval && w.refresh_interval > 0) timers.push(setInterval(() => void runWidget(d, w, values, t("dashboards.noSource")), w.refresh_interval * 1000));
    return () => timers.forEach(clearInterval);
  }

  runWidget(w: DashboardWidget): void {
    const d = this.dashboard.peek();
    if (d) void runWidget(d, w, variableValues(d, this.chosen.peek()), t("dashboards.noSource"));
  }

  choose(name: string, v: VariableValue): void {
    const next = { ...this.chosen.peek(), [name]: v };
    this.chosen.value = next;
    setParams(this.tab, { ...this.tab.params.peek(), chosen: next });
    void this.runAll(this.dashboard.peek(), next);
  }

  /** Stores the positions that changed; the page shows them at once. */
  async place(after: Placed[]): Promise<void> {
    const d = this.dashboard.peek();
    if (!d) return;
    const ids = changedIds(
      d.widgets.map((w) => ({ id: w.id, position: w.position })),
      after,
    );
    if (ids.length === 0) return;
    const at = new Map(after.map((p) => [p.id, p.position]));
    this.dashboard.value = { ...d, widgets: d.widgets.map((w) => (at.has(w.id) ? { ...w, position: at.get(w.id)! } : w)) };
    try {
      for (const wid of ids) await dashboardsApi.updateWidget(d.id, wid, { position: at.get(wid)! });
    } catch (e) {
      reportError(e);
    }
    await this.reload();
  }

  removeWidget(w: DashboardWidget): Promise<void> {
    return dashboardsApi
      .removeWidget(this.dashboard.peek()!.id, w.id)
      .then(() => this.reload())
      .then(() => notify("info", t("dashboards.widgetRemoved", { title: w.title })))
      .catch(reportError);
  }

  async setRange(r: DashboardTimeRange): Promise<void> {
    try {
      await dashboardsApi.update(this.dashboard.peek()!.id, { time_range: r });
      await this.changed();
    } catch (e) {
      reportError(e);
    }
  }

  /** Saves the variables; a refusal goes to the dialog that asked. */
  async saveVariables(variables: DashboardVariable[]): Promise<void> {
    await dashboardsApi.update(this.dashboard.peek()!.id, { variables });
    await this.changed();
  }

  /** After the dashboard's own settings changed: it and the list read again. */
  async renamed(): Promise<void> {
    await this.reload();
    await loadDashboards();
  }
}
