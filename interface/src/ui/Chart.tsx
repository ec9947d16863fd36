// A time-series chart (uPlot): one line per numeric column of each series given. Axis labels are
// written in the page's language and number format and the axes are as wide as their longest
// label; the legend shows a point's value with every digit the answer holds.
import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { FONT, labelWidth, timeTicks, valueTicks } from "./chartAxes";

export interface ChartSeries {
  label: string;
  /** Seconds since the epoch, ascending. */
  times: Float64Array;
  values: (number | null)[];
  /** The cells as the answer holds them, in the order of `values` (for the legend's digits). */
  cells?: unknown[];
  /** The same, read one point at a time (instead of `cells`). */
  cellAt?: (index: number) => unknown;
}

const COLOURS = ["#2f7ae5", "#e5732f", "#2fa36b", "#c23b55", "#8a5cd6", "#c9a227", "#1fa2b8", "#6b7a8f"];

/** Merges series of different time axes onto one sorted axis (uPlot's data form), and the cells alike. */
export function alignSeries(series: ChartSeries[]): { data: uPlot.AlignedData; cells: ((index: number) => unknown)[] } {
  // Columns of one answer share their time axis (the same array): nothing to merge.
  if (series.every((s) => s.times === series[0].times))
    return {
      data: [series[0].times, ...series.map((s) => s.values)] as uPlot.AlignedData,
      cells: series.map((s) => s.cellAt ?? ((i: number) => (s.cells ?? s.values)[i])),
    };
  const all = new Set<number>();
  for (const s of series) for (const t of s.times) all.add(t);
  const times = Float64Array.from([...all].sort((a, b) => a - b));
  const index = new Map<number, number>();
  times.forEach((t, i) => index.set(t, i));
  const cells: ((index: number) => unknown)[] = [];
  const cols = series.map((s) => {
    const out: (number | null)[] = new Array(times.length).fill(null);
    const raw: unknown[] = new Array(times.length).fill(null);
    s.times.forEach((t, i) => {
      const at = index.get(t)!;
      out[at] = s.values[i];
      raw[at] = s.cellAt ? s.cellAt(i) : s.cells ? s.cells[i] : s.values[i];
    });
    cells.push((i) => raw[i]);
    return out;
  });
  return { data: [times, ...cols] as uPlot.AlignedData, cells };
}

/** How the points are drawn: joined by lines (the default), filled below, as bars or as dots. */
export type ChartStyle = "line" | "area" | "bar" | "points";

export function Chart(props: {
  series: ChartSeries[];
  label: string;
  dark: boolean;
  colours?: string[];
  style?: ChartStyle;
  locale?: string;
  /** The legend's text of a cell (every digit); String when not given. */
  cellText?: (v: unknown) => string;
  /** Called once the lines are first drawn. */
  onDrawn?: () => void;
  /** The legend's name of the time column. */
  timeLabel?: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current;
    if (!el || props.series.length === 0) return;
    const locale = props.locale ?? (typeof document !== "undefined" && document.documentElement.lang ? document.documentElement.lang : "en-US");
    const axis = props.dark ? "#c9d1d9" : "#3b4451";
    const grid = props.dark ? "#30363d" : "#e3e6ea";
    const { data, cells } = alignSeries(props.series);
    const cellText = (v: unknown) => (v === null || v === undefined ? "" : props.cellText ? props.cellText(v) : String(v));
    const few = data[0].length <= 2;
    const opts: uPlot.Options = {
      width: Math.max(200, el.getBoundingClientRect().width - 16),
      height: Math.max(160, el.getBoundingClientRect().height - 70),
      series: [
        {
          label: props.timeLabel ?? "",
          value: (_u, v) => (v === null || v === undefined ? "--" : timeTicks([v], locale, 0)[0].replace("\n", " ")),
        },
        ...props.series.map((s, i) => {
          const colour = (props.colours && props.colours.length > 0 ? props.colours : COLOURS)[i % (props.colours?.length || COLOURS.length)];
          const style = props.style ?? "line";
          return {
            label: s.label,
            stroke: colour,
            width: style === "points" ? 0 : 1.5,
            spanGaps: true,
            fill: style === "area" || style === "bar" ? colour + "55" : undefined,
            paths: style === "bar" ? uPlot.paths.bars!({ size: [0.6, 40] }) : style === "points" ? () => null : undefined,
            points: { show: style === "points" || few, size: 6, fill: colour },
            // The legend shows the answer's own digits, not the double drawn.
            value: (_u: uPlot, v: number | null, _si: number, idx: number | null) =>
              idx === null || idx === undefined ? (v === null ? "--" : String(v)) : cellText(cells[i](idx)) || "--",
          };
        }),
      ],
      scales: {
        // One point (or points at one instant, or one value) gets a range around it, not the
        // scale's guess years away.
        x: { time: true, range: (_u, min, max) => (min === max ? [min - 60, max + 60] : [min, max]) },
        y: { range: (_u, min, max) => (min === max ? [min - (Math.abs(min) || 1), max + (Math.abs(max) || 1)] : uPlot.rangeNum(min, max, 0.1, true)) },
      },
      axes: [
        {
          stroke: axis,
          grid: { stroke: grid },
          font: FONT,
          values: (u, splits) => timeTicks(splits, locale, (u.scales.x.max ?? 0) - (u.scales.x.min ?? 0)),
          size: 52,
        },
        {
          stroke: axis,
          grid: { stroke: grid },
          font: FONT,
          values: (_u, splits) => valueTicks(splits, locale),
          // As wide as the widest label, plus the tick and the gap.
          size: (_u, values) => (values ? labelWidth(values) : 40) + 18,
        },
      ],
      // Room at the right for half of the last time label, which is centred on its tick.
      padding: [null, 44, null, null],
      cursor: { drag: { x: true, y: false } },
      legend: { show: true },
      hooks: { draw: [() => drawn()] },
    };
    let once = false;
    const drawn = () => {
      if (once) return;
      once = true;
      props.onDrawn?.();
    };
    const plot = new uPlot(opts, data, el);
    (el as HTMLDivElement & { uplot?: uPlot }).uplot = plot;
    const ro = typeof ResizeObserver === "function"
      ? new ResizeObserver(() => plot.setSize({ width: Math.max(200, el.getBoundingClientRect().width - 16), height: Math.max(160, el.getBoundingClientRect().height - 70) }))
      : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      plot.destroy();
    };
  }, [props.series, props.dark, props.colours, props.style, props.locale, props.cellText, props.timeLabel]);
  return <div class="chart" ref={host} role="img" aria-label={props.label} />;
}
