// One dashboard in a workspace tab: its time range and variables, the grid of widgets (moved and
// resized by dragging or from each widget's layout menu), refresh and full screen.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { reportError } from "../../stores/notices";
import type { Tab } from "../../stores/tabs";
import { dialog } from "../../stores/ui";
import { Confirm } from "../../ui/Confirm";
import { moveWidget, rowsNeeded, type Placed, type Rect } from "./layout";
import { relativeRange, type DashboardTimeRange, type VariableValue } from "./query";
import { DashboardModel, queryChoices, variableValues, type Dashboard, type DashboardVariable, type DashboardWidget } from "./state";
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

/** Asks before a widget goes. */
function confirmRemove(m: DashboardModel, w: DashboardWidget): void {
  dialog.value = {
    kind: "custom",
    render: (close) => (
      <Confirm
        title={t("dashboards.removeTitle")}
        message={t("dashboards.removeConfirm", { title: w.title })}
        confirm={t("dashboards.remove")}
        cancel={t("common.cancel")}
        danger
        onConfirm={() => m.removeWidget(w)}
        onClose={close}
      />
    ),
  };
}

function openWidget(m: DashboardModel, d: Dashboard, w: DashboardWidget | null, placed: Placed[]): void {
  dialog.value = { kind: "custom", render: (close) => <WidgetDialog dashboard={d} widget={w} placed={placed} onClose={close} onSaved={() => m.changed()} /> };
}

function openVariables(m: DashboardModel, d: Dashboard): void {
  dialog.value = { kind: "custom", render: (close) => <VariablesDialog variables={d.variables} onClose={close} onSave={(variables) => m.saveVariables(variables)} /> };
}

function openSettings(m: DashboardModel, d: Dashboard): void {
  dialog.value = { kind: "custom", render: (close) => <DashboardDialog editing={d} onClose={close} onSaved={() => m.renamed()} /> };
}

/**
 * Drags a widget by its head (`move`) or its corner (`resize`) over the grid's cells: `preview`
 * gets each layout on the way, `done` the one where the pointer let go.
 */
function dragWidget(
  e: PointerEvent,
  grid: HTMLElement,
  g: { columns: number; gap: number; placed: Placed[]; start: Rect; id: string; mode: "move" | "resize" },
  preview: (p: Placed[]) => void,
  done: (p: Placed[]) => void,
): void {
  const box = grid.getBoundingClientRect();
  const cellX = (box.width - g.gap * (g.columns - 1)) / g.columns + g.gap;
  const cellY = ROW_PX + g.gap;
  const start = g.start;
  const x0 = e.clientX, y0 = e.clientY;
  let last = g.placed;
  const move = (ev: PointerEvent) => {
    const dx = Math.round((ev.clientX - x0) / cellX);
    const dy = Math.round((ev.clientY - y0) / cellY);
    const to = g.mode === "move" ? { ...start, x: start.x + dx, y: start.y + dy } : { ...start, width: start.width + dx, height: start.height + dy };
    last = moveWidget(g.placed, g.id, to, g.columns);
    preview(last);
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    done(last);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}

/** The choice of one variable's value: from its statement's answer, its fixed options, or typed. */
function VariableChoice(p: { d: Dashboard; v: DashboardVariable; chosen: Record<string, VariableValue>; onChoose: (v: VariableValue) => void }) {
  const { d, v } = p;
  const value = variableValues(d, p.chosen)[v.name];
  const text = Array.isArray(value) ? value.join(",") : value === null ? "" : String(value);
  const fromQuery = v.query ? queryChoices.value[d.id]?.[v.name] : undefined;
  if (fromQuery)
    return (
      <label class="inline">
        <span>{v.label || v.name}</span>
        <select aria-label={v.label || v.name} value={text} title={fromQuery.error ?? undefined} onChange={(e) => p.onChoose((e.target as HTMLSelectElement).value)}>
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
    <label class="inline">
      <span>{v.label || v.name}</span>
      <select aria-label={v.label || v.name} value={text} onChange={(e) => p.onChoose((e.target as HTMLSelectElement).value)}>
        {v.options.map((o) => (
          <option value={String(o.value)} key={String(o.value)}>
            {o.label || String(o.value)}
          </option>
        ))}
      </select>
    </label>
  ) : (
    <label class="inline">
      <span>{v.label || v.name}</span>
      <input aria-label={v.label || v.name} value={text} onChange={(e) => p.onChoose((e.target as HTMLInputElement).value)} />
    </label>
  );
}

/** The choice of the time range: the presets, the dashboard's own when it is none of them, and a custom one. */
function RangeChoice(p: { m: DashboardModel; range: DashboardTimeRange }) {
  const r = p.range;
  const preset = r.relative ? PRESETS.find((x) => x.amount === r.relative!.amount && x.unit === r.relative!.unit) : undefined;
  const rangeValue = preset ? `${preset.amount}${preset.unit}` : "current";
  const onRange = (v: string) => {
    if (v === "custom") {
      dialog.value = { kind: "custom", render: (close) => <TimeRangeDialog range={r} onClose={close} onApply={(to) => p.m.setRange(to)} /> };
      return;
    }
    const x = PRESETS.find((y) => `${y.amount}${y.unit}` === v);
    if (x) void p.m.setRange(relativeRange(x.amount, x.unit));
  };
  return (
    <label class="inline">
      <span>{t("dashboards.timeRange")}</span>
      <select aria-label={t("dashboards.timeRange")} value={rangeValue} onChange={(e) => {
          const select = e.target as HTMLSelectElement;
          onRange(select.value);
          // The choice shows once the dashboard has it; a dialog may still be cancelled.
          select.value = rangeValue;
        }}
      >
        {PRESETS.map((x) => (
          <option value={`${x.amount}${x.unit}`} key={`${x.amount}${x.unit}`}>
            {t("dashboards.last", { span: `${x.amount}${x.unit}` })}
          </option>
        ))}
        {!preset && <option value="current">{rangeLabel(r)}</option>}
        <option value="custom">{t("dashboards.customRange")}</option>
      </select>
    </label>
  );
}

function DashboardBar(p: { m: DashboardModel; d: Dashboard; chosen: Record<string, VariableValue>; placed: Placed[]; full: boolean; onFullScreen: () => void }) {
  const { m, d } = p;
  return (
    <div class="toolbar dashboard-bar" role="toolbar" aria-label={t("dashboards.toolbar")}>
      <h1 class="dashboard-name">{d.name}</h1>
      <RangeChoice m={m} range={d.time_range} />
      {d.variables.map((v) => (
        <VariableChoice key={v.name} d={d} v={v} chosen={p.chosen} onChoose={(value) => m.choose(v.name, value)} />
      ))}
      <span class="spacer" />
      <button type="button" onClick={() => void m.runAll()}>
        {t("dashboards.refresh")}
      </button>
      <button type="button" class="primary" onClick={() => openWidget(m, d, null, p.placed)}>
        {t("dashboards.addWidget")}
      </button>
      <button type="button" onClick={() => openVariables(m, d)}>
        {t("dashboards.variables")}
      </button>
      <button type="button" onClick={() => openSettings(m, d)}>
        {t("dashboards.editDashboard")}
      </button>
      <button type="button" aria-pressed={p.full ? "true" : "false"} onClick={p.onFullScreen}>
        {p.full ? t("dashboards.exitFullScreen") : t("dashboards.fullScreen")}
      </button>
    </div>
  );
}

/** Whether the dashboard fills the screen, and the switch between the two. */
function useFullScreen(root: { current: HTMLDivElement | null }) {
  const [full, setFull] = useState(false);
  useEffect(() => {
    const on = () => setFull(document.fullscreenElement === root.current && root.current !== null);
    document.addEventListener("fullscreenchange", on);
    return () => document.removeEventListener("fullscreenchange", on);
  }, []);
  const toggle = () => {
    if (document.fullscreenElement) void document.exitFullscreen();
    else void root.current?.requestFullscreen?.().catch(reportError);
  };
  return { full, toggle };
}

/** The widgets where they are placed, moved and resized by dragging or by keys. */
function WidgetGrid(p: { m: DashboardModel; d: Dashboard; placed: Placed[]; onPreview: (placed: Placed[]) => void; commit: (after: Placed[]) => void }) {
  const { m, d, placed, commit } = p;
  const [dragId, setDragId] = useState<string | null>(null);
  const gridRef = useRef<HTMLDivElement>(null);
  const columns = Math.max(1, d.layout.columns || 12);
  const gap = d.layout.gap ?? 8;
  const positionOf = (w: DashboardWidget) => placed.find((x) => x.id === w.id)?.position ?? w.position;
  const startDrag = (e: PointerEvent, w: DashboardWidget, mode: "move" | "resize") => {
    const grid = gridRef.current;
    if (!grid || e.button !== 0) return;
    e.preventDefault();
    setDragId(w.id);
    dragWidget(e, grid, { columns, gap, placed, start: positionOf(w), id: w.id, mode }, p.onPreview, (last) => {
      setDragId(null);
      commit(last);
    });
  };
  const rows = rowsNeeded(placed) + 1;
  return (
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
        const at = positionOf(w);
        return (
          <Widget
            key={w.id}
            widget={w}
            dragging={dragId === w.id}
            style={{ gridColumn: `${at.x + 1} / span ${at.width}`, gridRow: `${at.y + 1} / span ${at.height}` }}
            onRefresh={() => m.runWidget(w)}
            onEdit={() => openWidget(m, d, w, placed)}
            onRemove={() => confirmRemove(m, w)}
            onStep={(s) => commit(moveWidget(placed, w.id, stepped(positionOf(w), s), columns))}
            onDragStart={(e, mode) => startDrag(e, w, mode)}
          />
        );
      })}
    </div>
  );
}

export function DashboardScreen({ tab }: { tab: Tab }) {
  const id = String(tab.params.value.id ?? "");
  const m = useMemo(() => new DashboardModel(tab), [tab]);
  const d = m.dashboard.value;
  const error = m.error.value;
  const chosen = m.chosen.value;
  const [preview, setPreview] = useState<Placed[] | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const { full, toggle } = useFullScreen(root);

  useEffect(() => m.open(), [id]);
  useEffect(() => (d ? m.keepRunning(d, chosen) : undefined), [d, chosen]);

  if (error && !d)
    return (
      <div class="dashboard">
        <pre class="error-text" role="alert">{error}</pre>
      </div>
    );
  if (!d) return <p class="empty-state">{t("common.loading")}</p>;

  const placed: Placed[] = preview ?? d.widgets.map((w) => ({ id: w.id, position: w.position }));
  const commit = (after: Placed[]) => {
    setPreview(null);
    void m.place(after);
  };

  return (
    <div class={"dashboard" + (full ? " full" : "")} ref={root}>
      <DashboardBar m={m} d={d} chosen={chosen} placed={placed} full={full} onFullScreen={toggle} />
      {d.widgets.length === 0 ? <p class="empty-state">{t("dashboards.noWidgets")}</p> : <WidgetGrid m={m} d={d} placed={placed} onPreview={setPreview} commit={commit} />}
    </div>
  );
}
