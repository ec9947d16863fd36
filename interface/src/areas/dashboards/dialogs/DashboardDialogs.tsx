// The dialogs of the dashboards: a new or changed dashboard, a widget, the variables and a
// custom time range.
import { useEffect, useState } from "preact/hooks";
import { has, t } from "../../../stores/i18n";
import { connections } from "../../../stores/connections";
import { useAction } from "../../../stores/useAction";
import { openScreenTab } from "../../../stores/tabs";
import { Dialog } from "../../../ui/Dialog";
import { SelectField, TextField } from "../../../ui/Field";
import { clampRect, type Placed } from "../layout";
import { joinSource, relativeRange, splitSource, type DashboardTimeRange } from "../query";
import {
  chartTypes,
  colorSchemes,
  createDashboard,
  databasesOf,
  loadCatalogues,
  loadDashboards,
  saveWidget,
  updateDashboard,
  type Dashboard,
  type DashboardVariable,
  type DashboardWidget,
  type WidgetType,
} from "../state";

function whole(text: string, fallback: number): number {
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? Math.floor(n) : fallback;
}

function Footer(p: { busy: boolean; error: string | null; save: string; onSave: () => void; onClose: () => void }) {
  return (
    <>
      {p.error && (
        <p class="outcome bad" role="alert">
          {p.error}
        </p>
      )}
      <button type="button" onClick={p.onClose}>
        {t("common.cancel")}
      </button>
      <button type="button" class="primary" disabled={p.busy} onClick={p.onSave}>
        {p.save}
      </button>
    </>
  );
}

/** A new dashboard (opened in its tab once made), or the name, grid and refresh of one. */
export function DashboardDialog(p: { editing: Dashboard | null; onClose: () => void; onSaved?: () => void | Promise<void> }) {
  const e = p.editing;
  const [name, setName] = useState(e?.name ?? "");
  const [description, setDescription] = useState(e?.description ?? "");
  const [columns, setColumns] = useState(String(e?.layout.columns ?? 12));
  const [refresh, setRefresh] = useState(String(e?.refresh_interval ?? 0));
  const { busy, error, setError, run } = useAction();
  const save = async () => {
    if (!name.trim()) return setError(t("dashboards.nameRequired"));
    const cols = whole(columns, 0);
    if (cols < 1 || cols > 48) return setError(t("dashboards.columnsRange"));
    await run(async () => {
      const layout = { columns: cols, rows: e?.layout.rows ?? 8, gap: e?.layout.gap ?? 8 };
      if (e) {
        await updateDashboard(e.id, { name: name.trim(), description, layout, refresh_interval: whole(refresh, 0) });
        await p.onSaved?.();
        p.onClose();
      } else {
        const id = await createDashboard({
          name: name.trim(),
          description: description || null,
          layout,
          refresh_interval: whole(refresh, 0),
          time_range: relativeRange(1, "h"),
        });
        await loadDashboards();
        p.onClose();
        openScreenTab("dashboard", name.trim(), { id }, id);
      }
    });
  };
  return (
    <Dialog
      title={e ? t("dashboards.editDashboard") : t("dashboards.newDashboard")}
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={<Footer busy={busy} error={error} save={e ? t("common.save") : t("dashboards.create")} onSave={save} onClose={p.onClose} />}
    >
      <TextField label={t("dashboards.name")} value={name} onInput={setName} required />
      <TextField label={t("dashboards.description")} value={description} onInput={setDescription} />
      <TextField label={t("dashboards.columns")} type="number" value={columns} onInput={setColumns} />
      <TextField label={t("dashboards.autoRefresh")} type="number" value={refresh} onInput={setRefresh} hint={t("dashboards.autoRefreshHint")} />
    </Dialog>
  );
}

/** A range with fixed ends: RFC 3339 times, or now() arithmetic. */
export function TimeRangeDialog(p: { range: DashboardTimeRange; onClose: () => void; onApply: (r: DashboardTimeRange) => void | Promise<void> }) {
  const [start, setStart] = useState(p.range.relative ? new Date(Date.now() - 3600_000).toISOString() : p.range.start);
  const [end, setEnd] = useState(p.range.relative ? new Date().toISOString() : p.range.end);
  const [error, setError] = useState<string | null>(null);
  const ok = (s: string) => /^now\(\)(\s*[-+]\s*\d+[smhdw])?$/.test(s.trim()) || !Number.isNaN(Date.parse(s.trim()));
  const apply = async () => {
    if (!ok(start) || !ok(end)) return setError(t("dashboards.badTime"));
    const a = Date.parse(start), b = Date.parse(end);
    if (!Number.isNaN(a) && !Number.isNaN(b) && b < a) return setError(t("dashboards.endBeforeStart"));
    await p.onApply({ start: start.trim(), end: end.trim(), relative: null });
    p.onClose();
  };
  return (
    <Dialog title={t("dashboards.customRange")} onClose={p.onClose} closeLabel={t("common.close")} footer={<Footer busy={false} error={error} save={t("dashboards.apply")} onSave={apply} onClose={p.onClose} />}>
      <TextField label={t("dashboards.start")} value={start} onInput={setStart} placeholder="2024-01-01T00:00:00Z" hint={t("dashboards.timeHint")} />
      <TextField label={t("dashboards.end")} value={end} onInput={setEnd} placeholder={"now()"} />
    </Dialog>
  );
}

interface VariableRow {
  name: string;
  label: string;
  choices: string;
  value: string;
  query: string;
}

/** The dashboard's variables: a name, a label, the choices (none: any text) and the default. */
export function VariablesDialog(p: { variables: DashboardVariable[]; onClose: () => void; onSave: (v: DashboardVariable[]) => Promise<void> }) {
  const [rows, setRows] = useState<VariableRow[]>(
    p.variables.map((v) => ({
      name: v.name,
      label: v.label,
      choices: (v.options ?? []).map((o) => String(o.value)).join(", "),
      value: v.default_value === null || v.default_value === undefined ? "" : String(v.default_value),
      query: v.query ?? "",
    })),
  );
  const { busy, error, setError, run } = useAction();
  const set = (i: number, k: keyof VariableRow, v: string) => setRows(rows.map((r, j) => (j === i ? { ...r, [k]: v } : r)));
  const save = async () => {
    const names = new Set<string>();
    for (const r of rows) {
      if (!/^[A-Za-z_]\w*$/.test(r.name)) return setError(t("dashboards.badVariableName", { name: r.name }));
      if (names.has(r.name)) return setError(t("dashboards.duplicateVariable", { name: r.name }));
      names.add(r.name);
    }
    const variables: DashboardVariable[] = rows.map((r) => {
      const query = r.query.trim();
      const choices = query ? [] : r.choices.split(",").map((c) => c.trim()).filter((c) => c !== "");
      return {
        name: r.name,
        var_type: query ? "query" : choices.length > 0 ? "custom" : "text",
        label: r.label.trim() || r.name,
        default_value: r.value !== "" ? r.value : choices[0] ?? "",
        options: choices.length > 0 ? choices.map((c) => ({ label: c, value: c })) : null,
        query: query || null,
      };
    });
    await run(() => p.onSave(variables), p.onClose);
  };
  return (
    <Dialog title={t("dashboards.variables")} wide onClose={p.onClose} closeLabel={t("common.close")} footer={<Footer busy={busy} error={error} save={t("common.save")} onSave={save} onClose={p.onClose} />}>
      <p class="hint">{t("dashboards.variablesHint")}</p>
      {rows.map((r, i) => (
        <fieldset class="group variable-row" key={i}>
          <legend>{r.name || t("dashboards.newVariable")}</legend>
          <div class="form-grid">
            <TextField label={t("dashboards.variableName")} value={r.name} onInput={(v) => set(i, "name", v)} />
            <TextField label={t("dashboards.variableLabel")} value={r.label} onInput={(v) => set(i, "label", v)} />
            <TextField label={t("dashboards.variableChoices")} value={r.choices} onInput={(v) => set(i, "choices", v)} />
            <TextField label={t("dashboards.variableDefault")} value={r.value} onInput={(v) => set(i, "value", v)} />
            <TextField label={t("dashboards.variableQuery")} value={r.query} onInput={(v) => set(i, "query", v)} hint={t("dashboards.variableQueryHint")} />
          </div>
          <button type="button" class="danger" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
            {t("dashboards.removeVariable", { name: r.name || String(i + 1) })}
          </button>
        </fieldset>
      ))}
      <button type="button" onClick={() => setRows([...rows, { name: "", label: "", choices: "", value: "", query: "" }])}>
        {t("dashboards.addVariable")}
      </button>
    </Dialog>
  );
}

const CHART_STYLES = ["line", "area", "bar", "scatter"];

/** A new widget (placed in the first free cells) or the settings of one. */
/** A widget's data source: the connection, and a database of those it offers (typed while they are unknown). */
function SourceFields(p: { connectionId: string; database: string; onConnection: (id: string) => void; onDatabase: (name: string) => void }) {
  const [databases, setDatabases] = useState<string[] | null>(null);
  useEffect(() => {
    setDatabases(null);
    if (!p.connectionId) return;
    let live = true;
    databasesOf(p.connectionId)
      .then((list) => live && setDatabases(list))
      .catch(() => live && setDatabases(null));
    return () => {
      live = false;
    };
  }, [p.connectionId]);
  const dbOptions = databases ? [{ value: "", label: t("dashboards.noDatabase") }, ...databases.map((x) => ({ value: x, label: x }))] : null;
  if (dbOptions && p.database && !databases!.includes(p.database)) dbOptions.push({ value: p.database, label: p.database });
  return (
    <>
      <SelectField
        label={t("dashboards.connection")}
        value={p.connectionId}
        options={[{ value: "", label: t("dashboards.chooseConnection") }, ...connections.value.filter((c) => c.dbType !== "object-storage").map((c) => ({ value: c.id, label: c.name }))]}
        onChange={p.onConnection}
      />
      {dbOptions ? (
        <SelectField label={t("dashboards.database")} value={p.database} options={dbOptions} onChange={p.onDatabase} />
      ) : (
        <TextField label={t("dashboards.database")} value={p.database} onInput={p.onDatabase} />
      )}
    </>
  );
}

export function WidgetDialog(p: { dashboard: Dashboard; widget: DashboardWidget | null; placed: Placed[]; onClose: () => void; onSaved: () => void | Promise<void> }) {
  const w = p.widget;
  const source = w ? splitSource(w.database) : null;
  const firstConnection = connections.value.find((c) => c.dbType !== "object-storage");
  const [title, setTitle] = useState(w?.title ?? "");
  const [kind, setKind] = useState<WidgetType>((w?.widget_type as WidgetType) ?? "chart");
  const [chartType, setChartType] = useState(w?.config.chart_type ?? "line");
  const [scheme, setScheme] = useState(w?.config.color_scheme ?? "default");
  const [connectionId, setConnectionId] = useState(source?.connectionId ?? firstConnection?.id ?? "");
  const [database, setDatabase] = useState(source?.database ?? firstConnection?.database ?? "");
  const [query, setQuery] = useState(w?.query ?? "");
  const [width, setWidth] = useState(String(w?.position.width ?? 6));
  const [height, setHeight] = useState(String(w?.position.height ?? 4));
  const [refresh, setRefresh] = useState(w?.refresh_interval ? String(w.refresh_interval) : "");
  const [unit, setUnit] = useState(w?.config.y_axis_label ?? "");
  const { busy, error, setError, run } = useAction();

  useEffect(() => void loadCatalogues(), []);

  const columns = Math.max(1, p.dashboard.layout.columns || 12);
  const save = async () => {
    if (!title.trim()) return setError(t("dashboards.titleRequired"));
    if (!connectionId) return setError(t("dashboards.connectionRequired"));
    if (!query.trim()) return setError(t("dashboards.queryRequired"));
    const size = clampRect({ x: 0, y: 0, width: whole(width, 6), height: whole(height, 4) }, columns);
    const config = { ...(w?.config ?? {}), chart_type: kind === "chart" ? chartType : kind, color_scheme: scheme, y_axis_label: unit || null };
    const fields = { title: title.trim(), config, query: query.trim(), database: joinSource(connectionId, database || null), refresh_interval: refresh ? whole(refresh, 0) : w?.refresh_interval ? 0 : null };
    await run(async () => {
      await saveWidget(p.dashboard, w, kind, fields, size, p.placed, columns);
      await p.onSaved();
      p.onClose();
    });
  };

  const typeName = (id: string, fallback: string) => (has("dashboards.chartType." + id) ? t("dashboards.chartType." + id) : fallback);
  const styles = chartTypes.value.filter((c) => CHART_STYLES.includes(c.id));
  const styleOptions = (styles.length > 0 ? styles : CHART_STYLES.map((id) => ({ id, name: id }))).map((c) => ({ value: c.id, label: typeName(c.id, c.name) }));
  const schemes = colorSchemes.value.map((s) => ({ value: s.id, label: has("dashboards.scheme." + s.id) ? t("dashboards.scheme." + s.id) : s.name }));

  return (
    <Dialog
      title={w ? t("dashboards.editWidgetTitle") : t("dashboards.addWidget")}
      wide
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={<Footer busy={busy} error={error} save={w ? t("common.save") : t("dashboards.add")} onSave={save} onClose={p.onClose} />}
    >
      <div class="form-grid">
        <TextField label={t("dashboards.widgetTitle")} value={title} onInput={setTitle} required />
        <SelectField
          label={t("dashboards.kind")}
          value={kind}
          disabled={!!w}
          options={(["chart", "table", "metric"] as const).map((k) => ({ value: k, label: t("dashboards.kind." + k) }))}
          onChange={(v) => setKind(v as WidgetType)}
        />
        {kind === "chart" && <SelectField label={t("dashboards.chartStyle")} value={chartType} options={styleOptions} onChange={setChartType} />}
        {kind === "chart" && schemes.length > 0 && <SelectField label={t("dashboards.colorScheme")} value={scheme} options={schemes} onChange={setScheme} />}
        <SourceFields connectionId={connectionId} database={database} onConnection={setConnectionId} onDatabase={setDatabase} />
        <TextField label={t("dashboards.width")} type="number" value={width} onInput={setWidth} hint={t("dashboards.cells", { n: columns })} />
        <TextField label={t("dashboards.height")} type="number" value={height} onInput={setHeight} />
        <TextField label={t("dashboards.widgetRefresh")} type="number" value={refresh} onInput={setRefresh} hint={t("dashboards.autoRefreshHint")} />
        <TextField label={t("dashboards.unit")} value={unit} onInput={setUnit} />
      </div>
      <div class="field">
        <label for="widget-query">{t("dashboards.query")}</label>
        <textarea id="widget-query" rows={5} spellcheck={false} value={query} onInput={(e) => setQuery((e.target as HTMLTextAreaElement).value)} />
        <small class="hint">{t("dashboards.queryHint")}</small>
      </div>
    </Dialog>
  );
}
