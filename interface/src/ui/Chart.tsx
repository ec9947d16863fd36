// A time-series chart (uPlot): one line per numeric column of each series given.
import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

export interface ChartSeries {
  label: string;
  /** Seconds since the epoch, ascending. */
  times: Float64Array;
  values: (number | null)[];
}

const COLOURS = ["#2f7ae5", "#e5732f", "#2fa36b", "#c23b55", "#8a5cd6", "#c9a227", "#1fa2b8", "#6b7a8f"];

/** Merges series of different time axes onto one sorted axis (uPlot's data form). */
export function alignSeries(series: ChartSeries[]): uPlot.AlignedData {
  if (series.length === 1) return [series[0].times, series[0].values] as uPlot.AlignedData;
  const all = new Set<number>();
  for (const s of series) for (const t of s.times) all.add(t);
  const times = Float64Array.from([...all].sort((a, b) => a - b));
  const index = new Map<number, number>();
  times.forEach((t, i) => index.set(t, i));
  const cols = series.map((s) => {
    const out: (number | null)[] = new Array(times.length).fill(null);
    s.times.forEach((t, i) => (out[index.get(t)!] = s.values[i]));
    return out;
  });
  return [times, ...cols] as uPlot.AlignedData;
}

/** How the points are drawn: joined by lines (the default), filled below, as bars or as dots. */
export type ChartStyle = "line" | "area" | "bar" | "points";

/** The page's language (the document's lang), in which times are written on the axis and in the legend. */
const pageLocale = () => (typeof document !== "undefined" && document.documentElement.lang) || undefined;

/** Tick labels of the time axis in the page's locale, finer as the ticks come closer. */
export function timeTicks(locale: string | undefined, incrSeconds: number, splits: number[]): string[] {
  const opts: Intl.DateTimeFormatOptions =
    incrSeconds < 60
      ? { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }
      : incrSeconds < 86400
        ? { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }
        : incrSeconds < 28 * 86400
          ? { month: "short", day: "numeric" }
          : { year: "numeric", month: "short" };
  const f = new Intl.DateTimeFormat(locale, opts);
  return splits.map((s) => f.format(new Date(s * 1000)));
}

/** A time of the legend in the page's locale, to the millisecond. */
export function legendTime(locale: string | undefined, seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  return new Intl.DateTimeFormat(locale, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", fractionalSecondDigits: 3, hourCycle: "h23" }).format(new Date(seconds * 1000));
}

export function Chart(props: { series: ChartSeries[]; label: string; dark: boolean; colours?: string[]; style?: ChartStyle; timeLabel?: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current;
    if (!el || props.series.length === 0) return;
    const axis = props.dark ? "#c9d1d9" : "#3b4451";
    const grid = props.dark ? "#30363d" : "#e3e6ea";
    const opts: uPlot.Options = {
      width: Math.max(200, el.getBoundingClientRect().width - 16),
      height: Math.max(160, el.getBoundingClientRect().height - 70),
      series: [
        { label: props.timeLabel ?? "", value: (_u, v) => legendTime(pageLocale(), v) },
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
            points: { show: style === "points", size: 6, fill: colour },
          };
        }),
      ],
      axes: [
        { stroke: axis, grid: { stroke: grid }, values: (_u, splits, _axis, _space, incr) => timeTicks(pageLocale(), incr, splits) },
        { stroke: axis, grid: { stroke: grid } },
      ],
      cursor: { drag: { x: true, y: false } },
      legend: { show: true },
    };
    const plot = new uPlot(opts, alignSeries(props.series), el);
    const ro = typeof ResizeObserver === "function"
      ? new ResizeObserver(() => plot.setSize({ width: Math.max(200, el.getBoundingClientRect().width - 16), height: Math.max(160, el.getBoundingClientRect().height - 70) }))
      : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      plot.destroy();
    };
  }, [props.series, props.dark, props.colours, props.style, props.timeLabel]);
  return <div class="chart" ref={host} role="img" aria-label={props.label} />;
}
