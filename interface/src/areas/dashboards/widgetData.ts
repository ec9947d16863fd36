// What a widget draws from a query's answer: chart lines, table rows or one value.
import { seriesLabel, timeColumn, timeSeconds, type ResultView } from "../../stores/results";
import type { Row } from "../../core/types";

export interface Line {
  label: string;
  times: Float64Array;
  values: (number | null)[];
}

/** One line per numeric column of every series with a time column, its points in time order. */
export function chartLines(view: ResultView): Line[] {
  const out: Line[] = [];
  for (const s of view.series) {
    const tc = timeColumn(s);
    if (tc < 0) continue;
    const order = s.rows.map((r, i) => ({ i, t: timeSeconds(r[tc]) })).filter((x) => x.t !== null) as { i: number; t: number }[];
    order.sort((a, b) => a.t - b.t);
    const times = Float64Array.from(order.map((x) => x.t));
    const tags = s.tags ? Object.values(s.tags).join(",") : "";
    s.columns.forEach((c, ci) => {
      if (ci === tc || !s.rows.some((r) => typeof r[ci] === "number")) return;
      out.push({
        label: (tags ? tags + " · " : "") + c,
        times,
        values: order.map((x) => (typeof s.rows[x.i][ci] === "number" ? (s.rows[x.i][ci] as number) : null)),
      });
    });
  }
  return out;
}

/** The rows of every series as one table, with a leading column naming the series when there are several. */
export function tableOf(view: ResultView): { columns: string[]; rows: Row[] } {
  if (view.series.length === 0) return { columns: [], rows: [] };
  if (view.series.length === 1) return { columns: view.series[0].columns, rows: view.series[0].rows };
  const columns = ["series", ...view.series[0].columns];
  const rows: Row[] = [];
  for (const s of view.series) for (const r of s.rows) rows.push([seriesLabel(s), ...r]);
  return { columns, rows };
}

/** The latest number of the answer: the last point in time of its first numeric column. */
export function singleValue(view: ResultView): { value: number; column: string } | null {
  for (const s of view.series) {
    const tc = timeColumn(s);
    const col = s.columns.findIndex((_, i) => i !== tc && s.rows.some((r) => typeof r[i] === "number"));
    if (col < 0) continue;
    let best: { t: number; v: number } | null = null;
    s.rows.forEach((r, i) => {
      const v = r[col];
      if (typeof v !== "number") return;
      const t = tc >= 0 ? timeSeconds(r[tc]) ?? i : i;
      if (!best || t >= best.t) best = { t, v };
    });
    if (best) return { value: (best as { t: number; v: number }).v, column: s.columns[col] };
  }
  return null;
}

/** A short description of the points a chart draws, for people who cannot see it. */
export function pointCount(lines: Line[]): number {
  return lines.reduce((n, l) => n + l.values.filter((v) => v !== null).length, 0);
}
