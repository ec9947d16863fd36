// One dashboard in a workspace tab: its time range and variables, the grid of widgets (moved and
// resized by dragging or from each widget's layout menu), refresh and full screen.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { notify, reportError, errorMessage } from "../../stores/notices";
import { setParams, type Tab } from "../../stores/tabs";
import { dialog } from "../../stores/ui";
import { Confirm } from "../../ui/Confirm";
import { dashboardsApi, type Dashboard, type DashboardWidget } from "./api";
import { changedIds, moveWidget, rowsNeeded, type Placed, type Rect } from "./layout";
import { relativeRange, type DashboardTimeRange, type VariableValue } from "./query";
import { loadCatalogues, loadDashboards, loadVariableChoices, queryChoices, runWidget, variableValues } from "./state";
import { Widget, type LayoutStep } from "./Widget";
import { DashboardDialog, TimeRangeDialog, VariablesDialog, WidgetDialog } from "./dialogs/DashboardDialogs";

export const ROW_PX = 70;

export const PRESETS: { amount: number; unit: string }[] = [
  { amount: 15, unit: "m" },
  { amount: 1, unit: "h" },
  { amount: 6, unit: "h" },
  { amount: 24, unit: "h" },
  { amount: 7, unit: "d" },
  { amount: 30, unit: "d" },
];

export function rangeLabel(r: DashboardTimeRange): string {
  if (r.relative) return t("dashboards.last", { span: `${r.relative.amount}${r.relative.unit}` });
  return `${r.start} – ${r.end}`;
}

function stepped(p: Rect, s: LayoutStep): Rect {
  switch (s) {
    case "left": return { ...p, x: p.x - 1 };
    case "right": return { ...p, x: p.x + 1 };
    case "up": return { ...p, y: p.y - 1 };
    case "down": return { ...p, y: p.y + 1 };
    case "wider": return { ...p, width: p.width + 1 };
    case "narrower": return { ...p, width: p.width - 1 };
    case "taller": return { ...p, height: p.height + 1 };
    case "shorter": return { ...p, height: p.height - 1 };
  }
}

function keptChoices(kept: unknown): Record<string, VariableValue> {
  return kept && typeof kept === "object" && !Array.isArray(kept) ? (kept as Record<string, VariableValue>) : {};
}

export function DashboardScreen({ tab }: { tab: Tab }) {
  const id = String(tab.params.value.id ?? "");
  const [d, setD] = useState<Dashboard | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The variables' chosen values live with the tab, so a restart shows them again.
  const [chosen, setChosen] = useState<Record<string, VariableValue>>(() => keptChoices(tab.params.value.chosen));
  const [preview, setPreview] = useState<Placed[] | null>(null);
  const [dragId, setDragId] = useState<string | null>(null);
  const [full, setFull] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const gridRef = useRef<HTMLDivElement>(null);
  const current = useRef<Dashboard | null>(null);
  current.current = d;

  const reload = async () => {
    try {
      const fresh = await dashboardsApi.get(id);
      setD(fresh);
      setError(null);
      tab.title.value = fresh.name;
      return fresh;
    } catch (e) {
      setError(errorMessage(e));
      return null;
    }
  };

  // The variables' choices from their statements first, then the widgets with the values.
  const runAll = async (dash: Dashboard | null = current.current, pick = chosen) => {
    if (!dash) return;
    await loadVariableChoices(dash, t("dashboards.noSource"));
    const values = variableValues(dash, pick);
    for (const w of dash.widgets) void runWidget(dash, w, values, t("dashboards.noSource"));
  };

  useEffect(() => {
    void loadCatalogues();
    void reload().then((fresh) => fresh && runAll(fresh));
  }, [id]);

  // The dashboard's own interval, and each widget's where it has one.
  useEffect(() => {
    if (!d) return;
    const timers: ReturnType<typeof setInterval>[] = [];
    const values = variableValues(d, chosen);
    if (d.refresh_interval > 0) timers.push(setInterval(() => void runAll(), d.refresh_interval * 1000));
    for (const w of d.widgets)
      if (w.refresh_interval && w.refresh_interval > 0) timers.push(setInterval(() => void runWidget(d, w, values, t("dashboards.noSource")), w.refresh_interval * 1000));
    return () => timers.forEach(clearInterval);
  }, [d, chosen]);

  useEffect(() => {
    const on = () => setFull(document.fullscreenElement === root.current && root.current !== null);
    document.addEventListener("fullscreenchange", on);
    return () => document.removeEventListener("fullscreenchange", on);
  }, []);

  if (error && !d)
    return (
      <div class="dashboard">
        <pre class="error-text" role="alert">{error}</pre>
      </div>
    );
  if (!d) return <p class="empty-state">{t("common.loading")}</p>;

  const columns = Math.max(1, d.layout.columns || 12);
  const gap = d.layout.gap ?? 8;
  const placed: Placed[] = preview ?? d.widgets.map((w) => ({ id: w.id, position: w.position }));
  const positionOf = (w: DashboardWidget) => placed.find((p) => p.id === w.id)?.position ?? w.position;

  /** Stores the positions that changed; the page shows them at once. */
  const commit = async (after: Placed[]) => {
    const before = d.widgets.map((w) => ({ id: w.id, position: w.position }));
    const ids = changedIds(before, after);
    setPreview(null);
    if (ids.length === 0) return;
    const at = new Map(after.map((p) => [p.id, p.position]));
    setD({ ...d, widgets: d.widgets.map((w) => (at.has(w.id) ? { ...w, position: at.get(w.id)! } : w)) });
    try {
      for (const wid of ids) await dashboardsApi.updateWidget(d.id, wid, { position: at.get(wid)! });
    } catch (e) {
      reportError(e);
    }
    await reload();
  };

  const step = (w: DashboardWidget, s: LayoutStep) => {
    void commit(moveWidget(placed, w.id, stepped(positionOf(w), s), columns));
  };

  const startDrag = (e: PointerEvent, w: DashboardWidget, mode: "move" | "resize") => {
    const grid = gridRef.current;
    if (!grid || e.button !== 0) return;
    e.preventDefault();
    const box = grid.getBoundingClientRect();
    const cellX = (box.width - gap * (columns - 1)) / columns + gap;
    const cellY = ROW_PX + gap;
    const start = positionOf(w);
    const base = placed;
    const x0 = e.clientX, y0 = e.clientY;
    let last = base;
    setDragId(w.id);
    const move = (ev: PointerEvent) => {
      const dx = Math.round((ev.clientX - x0) / cellX);
      const dy = Math.round((ev.clientY - y0) / cellY);
      const to = mode === "move" ? { ...start, x: start.x + dx, y: start.y + dy } : { ...start, width: start.width + dx, height: start.height + dy };
      last = moveWidget(base, w.id, to, columns);
      setPreview(last);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      setDragId(null);
      void commit(last);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const removeWidget = (w: DashboardWidget) => {
    dialog.value = {
      kind: "custom",
      render: (close) => (
        <Confirm
          title={t("dashboards.removeTitle")}
          message={t("dashboards.removeConfirm", { title: w.title })}
          confirm={t("dashboards.remove")}
          cancel={t("common.cancel")}
          danger
          onConfirm={() =>
            dashboardsApi
              .removeWidget(d.id, w.id)
              .then(reload)
              .then(() => notify("info", t("dashboards.widgetRemoved", { title: w.title })))
              .catch(reportError)
          }
          onClose={close}
        />
      ),
    };
  };

  const editWidget = (w: DashboardWidget | null) => {
    dialog.value = {
      kind: "custom",
      render: (close) => (
        <WidgetDialog
          dashboard={d}
          widget={w}
          placed={placed}
          onClose={close}
          onSaved={async () => {
            const fresh = await reload();
            if (fresh) runAll(fresh);
          }}
        />
      ),
    };
  };

  const setRange = async (r: DashboardTimeRange) => {
    try {
      await dashboardsApi.update(d.id, { time_range: r });
      const fresh = await reload();
      if (fresh) runAll(fresh);
    } catch (e) {
      reportError(e);
    }
  };

  const preset = d.time_range.relative ? PRESETS.find((p) => p.amount === d.time_range.relative!.amount && p.unit === d.time_range.relative!.unit) : undefined;
  const rangeValue = preset ? `${preset.amount}${preset.unit}` : "current";
  const onRange = (v: string) => {
    if (v === "custom") {
      dialog.value = { kind: "custom", render: (close) => <TimeRangeDialog range={d.time_range} onClose={close} onApply={setRange} /> };
      return;
    }
    const p = PRESETS.find((x) => `${x.amount}${x.unit}` === v);
    if (p) void setRange(relativeRange(p.amount, p.unit));
  };

  const choose = (name: string, v: VariableValue) => {
    const next = { ...chosen, [name]: v };
    setChosen(next);
    setParams(tab, { ...tab.params.value, chosen: next });
    void runAll(d, next);
  };

  const fullScreen = () => {
    if (document.fullscreenElement) void document.exitFullscreen();
    else void root.current?.requestFullscreen?.().catch(reportError);
  };

  const rows = rowsNeeded(placed) + 1;
  return (
    <div class={"dashboard" + (full ? " full" : "")} ref={root}>
      <div class="toolbar dashboard-bar" role="toolbar" aria-label={t("dashboards.toolbar")}>
        <h1 class="dashboard-name">{d.name}</h1>
        <label class="inline">
          <span>{t("dashboards.timeRange")}</span>
          <select aria-label={t("dashboards.timeRange")} value={rangeValue} onChange={(e) => {
              const select = e.target as HTMLSelectElement;
              onRange(select.value);
              // The choice shows once the dashboard has it; a dialog may still be cancelled.
              select.value = rangeValue;
            }}
          >
            {PRESETS.map((p) => (
              <option value={`${p.amount}${p.unit}`} key={`${p.amount}${p.unit}`}>
                {t("dashboards.last", { span: `${p.amount}${p.unit}` })}
              </option>
            ))}
            {!preset && <option value="current">{rangeLabel(d.time_range)}</option>}
            <option value="custom">{t("dashboards.customRange")}</option>
          </select>
        </label>
        {d.variables.map((v) => {
          const value = variableValues(d, chosen)[v.name];
          const text = Array.isArray(value) ? value.join(",") : value === null ? "" : String(value);
          const fromQuery = v.query ? queryChoices.value[d.id]?.[v.name] : undefined;
          if (fromQuery)
            return (
              <label class="inline" key={v.name}>
                <span>{v.label || v.name}</span>
                <select aria-label={v.label || v.name} value={text} title={fromQuery.error ?? undefined} onChange={(e) => choose(v.name, (e.target as HTMLSelectElement).value)}>
                  {fromQuery.values.length === 0 && <option value={text}>{fromQuery.error ? t("dashboards.variableFailed") : t("dashboards.variableNoValues")}</option>}
                  {fromQuery.values.map((o) => (
                    <option value={o} key={o}>
                      {o}
                    </option>
                  ))}
                </select>
              </label>
            );
          return v.options && v.options.length > 0 ? (
            <label class="inline" key={v.name}>
              <span>{v.label || v.name}</span>
              <select aria-label={v.label || v.name} value={text} onChange={(e) => choose(v.name, (e.target as HTMLSelectElement).value)}>
                {v.options.map((o) => (
                  <option value={String(o.value)} key={String(o.value)}>
                    {o.label || String(o.value)}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            <label class="inline" key={v.name}>
              <span>{v.label || v.name}</span>
              <input aria-label={v.label || v.name} value={text} onChange={(e) => choose(v.name, (e.target as HTMLInputElement).value)} />
            </label>
          );
        })}
        <span class="spacer" />
        <button type="button" onClick={() => void runAll()}>
          {t("dashboards.refresh")}
        </button>
        <button type="button" class="primary" onClick={() => editWidget(null)}>
          {t("dashboards.addWidget")}
        </button>
        <button
          type="button"
          onClick={() =>
            (dialog.value = {
              kind: "custom",
              render: (close) => (
                <VariablesDialog
                  variables={d.variables}
                  onClose={close}
                  onSave={async (variables) => {
                    await dashboardsApi.update(d.id, { variables });
                    const fresh = await reload();
                    if (fresh) runAll(fresh);
                  }}
                />
              ),
            })
          }
        >
          {t("dashboards.variables")}
        </button>
        <button
          type="button"
          onClick={() =>
            (dialog.value = {
              kind: "custom",
              render: (close) => (
                <DashboardDialog
                  editing={d}
                  onClose={close}
                  onSaved={async () => {
                    await reload();
                    await loadDashboards();
                  }}
                />
              ),
            })
          }
        >
          {t("dashboards.editDashboard")}
        </button>
        <button type="button" aria-pressed={full ? "true" : "false"} onClick={fullScreen}>
          {full ? t("dashboards.exitFullScreen") : t("dashboards.fullScreen")}
        </button>
      </div>
      {d.widgets.length === 0 ? (
        <p class="empty-state">{t("dashboards.noWidgets")}</p>
      ) : (
        <div
          class="dashboard-grid"
          ref={gridRef}
          role="region"
          aria-label={t("dashboards.widgets", { name: d.name })}
          style={{
            gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
            gridTemplateRows: `repeat(${rows}, ${ROW_PX}px)`,
            gap: gap + "px",
          }}
        >
          {d.widgets.map((w) => {
            const p = positionOf(w);
            return (
              <Widget
                key={w.id}
                widget={w}
                dragging={dragId === w.id}
                style={{ gridColumn: `${p.x + 1} / span ${p.width}`, gridRow: `${p.y + 1} / span ${p.height}` }}
                onRefresh={() => void runWidget(d, w, variableValues(d, chosen), t("dashboards.noSource"))}
                onEdit={() => editWidget(w)}
                onRemove={() => removeWidget(w)}
                onStep={(s) => step(w, s)}
                onDragStart={(e, mode) => startDrag(e, w, mode)}
              />
            );
          })}
        </div>
      )}
    </div>
  );
}
