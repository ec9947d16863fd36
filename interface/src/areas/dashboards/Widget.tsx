// One widget of a dashboard: its title bar (drag to move, buttons to refresh, edit, lay out and
// remove) and what its query answered, as a chart, a table (whose cells and rows copy as the
// query grid's do) or one value.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { theme } from "../../stores/settings";
import { cellText, isNumber, rowsAsText } from "../../stores/results";
import { Chart, type ChartStyle } from "../../ui/Chart";
import { Grid } from "../../ui/Grid";
import { copyText } from "../../ui/clipboard";
import { noteCopy } from "../../stores/notices";
import { Menu } from "../../ui/Menu";
import type { DashboardWidget } from "./state";
import { colorSchemes, runs } from "./state";
import { chartLines, fitWidths, pointCount, singleValue, singleValueText, tableOf } from "./widgetData";

export type LayoutStep = "left" | "right" | "up" | "down" | "wider" | "narrower" | "taller" | "shorter";
const STEPS: LayoutStep[] = ["left", "right", "up", "down", "wider", "narrower", "taller", "shorter"];

function chartStyle(type: string | null | undefined): ChartStyle {
  if (type === "area") return "area";
  if (type === "bar") return "bar";
  if (type === "scatter") return "points";
  return "line";
}

/** A table widget: the answer's rows in a grid whose columns fit the widget's width. */
function WidgetTable(p: { title: string; table: ReturnType<typeof tableOf> }) {
  const { table } = p;
  const host = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState(0);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    // The width inside the grid's scroller: the widget's, less a vertical scroll bar.
    const measure = () => {
      const scroller = el.querySelector<HTMLElement>(".grid-scroll");
      setRoom(scroller ? scroller.clientWidth : el.clientWidth);
    };
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  const widths = useMemo(() => (room > 0 ? fitWidths(table.columns, table.rows, table.text, room) : null), [table, room]);
  return (
    <div class="widget-table" ref={host}>
      <Grid
        label={p.title}
        columns={table.columns}
        rows={table.rows}
        widths={widths}
        sortLabel={(c) => t("dashboards.sortBy", { column: c })}
        cellText={table.text}
        isNumber={isNumber}
        rowsText={(idx) => rowsAsText(table.columns, idx.map((i) => table.rows[i]), table.text)}
        onCopy={(text) => void noteCopy(copyText(text))}
      />
    </div>
  );
}

function WidgetBody({ w }: { w: DashboardWidget }) {
  const run = runs.value[w.id];
  const view = run?.view ?? null;
  const lines = useMemo(() => (view && w.widget_type === "chart" ? chartLines(view) : []), [view, w.widget_type]);
  const table = useMemo(() => (view && w.widget_type === "table" ? tableOf(view) : null), [view, w.widget_type]);
  const colours = colorSchemes.value.find((s) => s.id === w.config.color_scheme)?.colors;
  if (!run || (run.running && !view)) return <p class="empty-state">{t("common.loading")}</p>;
  if (run.error) return <pre class="error-text small" role="alert">{run.error}</pre>;
  if (!view) return null;
  if (w.widget_type === "table" && table) {
    if (table.rows.length === 0) return <p class="empty-state">{t("dashboards.noRows")}</p>;
    return <WidgetTable title={w.title} table={table} />;
  }
  if (w.widget_type === "metric") {
    const v = singleValue(view);
    if (!v) return <p class="empty-state">{t("dashboards.noValue")}</p>;
    const shown = singleValueText(v.value, language.value);
    return (
      <div class="metric-value" role="figure" aria-label={w.title}>
        <strong style={{ "--chars": String(shown.length) }}>{shown}</strong>
        <span>{w.config.y_axis_label || v.column}</span>
      </div>
    );
  }
  if (lines.length === 0) return <p class="empty-state">{t("dashboards.noChart")}</p>;
  return (
    <>
      <Chart series={lines} label={w.title} dark={theme.value === "dark"} timeLabel={t("common.time")} colours={colours} style={chartStyle(w.config.chart_type)} locale={language.value} cellText={cellText} />
      <p class="widget-foot" role="note" aria-label={t("dashboards.pointsOf", { title: w.title })}>
        {t("dashboards.points", { n: lines.length, points: pointCount(lines) })}
      </p>
    </>
  );
}

export function Widget(p: {
  widget: DashboardWidget;
  style: Record<string, string>;
  dragging: boolean;
  onRefresh: () => void;
  onEdit: () => void;
  onRemove: () => void;
  onStep: (s: LayoutStep) => void;
  onDragStart: (e: PointerEvent, mode: "move" | "resize") => void;
}) {
  const w = p.widget;
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const run = runs.value[w.id];
  return (
    <section class={"widget" + (p.dragging ? " dragging" : "")} style={p.style} aria-label={w.title}>
      <header
        class="widget-head"
        onPointerDown={(e) => {
          if ((e.target as HTMLElement).closest("button")) return;
          p.onDragStart(e, "move");
        }}
        title={t("dashboards.dragToMove")}
      >
        <h3>{w.title}</h3>
        {run?.running && <span class="muted">…</span>}
        <span class="spacer" />
        <button type="button" class="icon" aria-label={t("dashboards.refreshWidget", { title: w.title })} title={t("dashboards.refresh")} onClick={p.onRefresh}>
          ⟳
        </button>
        <button type="button" class="icon" aria-label={t("dashboards.editWidget", { title: w.title })} title={t("dashboards.edit")} onClick={p.onEdit}>
          ✎
        </button>
        <button
          type="button"
          class="icon"
          aria-haspopup="menu"
          aria-label={t("dashboards.layoutOf", { title: w.title })}
          title={t("dashboards.layout")}
          onClick={(e) => {
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            setMenu({ x: r.left, y: r.bottom });
          }}
        >
          ⤡
        </button>
        <button type="button" class="icon" aria-label={t("dashboards.removeWidget", { title: w.title })} title={t("dashboards.remove")} onClick={p.onRemove}>
          ×
        </button>
      </header>
      <div class="widget-body">
        <WidgetBody w={w} />
      </div>
      <div class="widget-resize" aria-hidden="true" title={t("dashboards.dragToResize")} onPointerDown={(e) => p.onDragStart(e, "resize")} />
      {menu && (
        <Menu
          label={t("dashboards.layoutOf", { title: w.title })}
          x={menu.x}
          y={menu.y}
          items={STEPS.map((s) => ({ id: s, label: t("dashboards.step." + s) }))}
          onChoose={(id) => p.onStep(id as LayoutStep)}
          onClose={() => setMenu(null)}
        />
      )}
    </section>
  );
}
