// What a widget draws from a query's answer: chart lines, table rows or one value.
import { isNumber, plotNumber, seriesCellText, seriesLabel, timeColumn, timeSeconds, type ResultView } from "../../stores/results";
import type { ExactNumber } from "../../core/json";
import type { Row } from "../../core/types";

export interface Line {
  label: string;
  times: Float64Array;
  values: (number | null)[];
  /** The cells as the answer holds them (every digit), for the chart's legend. */
  cells: unknown[];
}

/** One line per numeric column of every series with a time column, its points in time order. */
export function chartLines(view: ResultView): Line[] {
  const out: Line[] = [];
  for (const s of view.series) {
    const tc = timeColumn(s);
    if (tc < 0) continue;
    const unit = s.time?.column === tc ? s.time.unit : null;
    const order = s.rows.map((r, i) => ({ i, t: timeSeconds(r[tc], unit) })).filter((x) => x.t !== null) as { i: number; t: number }[];
    order.sort((a, b) => a.t - b.t);
    const times = Float64Array.from(order.map((x) => x.t));
    const tags = s.tags ? Object.values(s.tags).join(",") : "";
    s.columns.forEach((c, ci) => {
      if (ci === tc || !s.rows.some((r) => isNumber(r[ci]))) return;
      out.push({
        label: (tags ? tags + " · " : "") + c,
        times,
        values: order.map((x) => plotNumber(s.rows[x.i][ci])),
        cells: order.map((x) => s.rows[x.i][ci]),
      });
    });
  }
  return out;
}

/**
 * The rows of every series as one table, with a leading column naming the series when there are
 * several; `text` shows a cell as the grid does (time columns as times).
 */
export function tableOf(view: ResultView): { columns: string[]; rows: Row[]; text: (v: unknown, column: number) => string } {
  if (view.series.length === 0) return { columns: [], rows: [], text: seriesCellText({}) };
  if (view.series.length === 1) return { columns: view.series[0].columns, rows: view.series[0].rows, text: seriesCellText(view.series[0]) };
  const columns = ["series", ...view.series[0].columns];
  const rows: Row[] = [];
  for (const s of view.series) for (const r of s.rows) rows.push([seriesLabel(s), ...r]);
  const first = view.series[0].time;
  const shifted = seriesCellText({ time: first ? { column: first.column + 1, unit: first.unit } : null });
  return { columns, rows, text: shifted };
}

/** The latest number of the answer: the last point in time of its first numeric column. */
export function singleValue(view: ResultView): { value: number | ExactNumber; column: string } | null {
  for (const s of view.series) {
    const tc = timeColumn(s);
    const unit = s.time?.column === tc ? s.time.unit : null;
    const col = s.columns.findIndex((_, i) => i !== tc && s.rows.some((r) => isNumber(r[i])));
    if (col < 0) continue;
    let best: { t: number; v: number | ExactNumber } | null = null;
    s.rows.forEach((r, i) => {
      const v = r[col];
      if (!isNumber(v)) return;
      const t = tc >= 0 ? timeSeconds(r[tc], unit) ?? i : i;
      if (!best || t >= best.t) best = { t, v };
    });
    if (best) return { value: (best as { t: number; v: number | ExactNumber }).v, column: s.columns[col] };
  }
  return null;
}

/** A short description of the points a chart draws, for people who cannot see it. */
export function pointCount(lines: Line[]): number {
  return lines.reduce((n, l) => n + l.values.filter((v) => v !== null).length, 0);
}
