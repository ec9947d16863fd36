// What a widget draws from a query's answer: chart lines, table rows or one value.
import { cellText, isNumber, localeNumberText, plotNumber, seriesCellText, seriesLabel, timeColumn, timeSeconds, type ResultView } from "../../stores/results";
import { ExactNumber } from "../../core/json";
import type { Row } from "../../core/types";

export interface Line {
  label: string;
  times: Float64Array;
  values: (number | null)[];
  /** The cells as the answer holds them (every digit), for the chart's legend. */
  cells: unknown[];
}

const finiteOrNull = (n: number | null) => (n !== null && Number.isFinite(n) ? n : null);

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
        // NaN and the infinities have no place on the axis: a gap, as a missing value.
        values: order.map((x) => finiteOrNull(plotNumber(s.rows[x.i][ci]))),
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

/**
 * The one number a widget shows: the first number of the answer's first numeric column, in the
 * order the statement gave its rows (`ORDER BY time DESC` puts the newest first).
 */
export function singleValue(view: ResultView): { value: number | ExactNumber; column: string } | null {
  for (const s of view.series) {
    const tc = timeColumn(s);
    const col = s.columns.findIndex((_, i) => i !== tc && s.rows.some((r) => isNumber(r[i])));
    if (col < 0) continue;
    const row = s.rows.find((r) => isNumber(r[col]));
    if (row) return { value: row[col] as number | ExactNumber, column: s.columns[col] };
  }
  return null;
}

/** The single value as the widget writes it: the grid's text (every digit, −0, NaN, ±Infinity), grouped in the page's way. */
export function singleValueText(v: number | ExactNumber, locale: string): string {
  return localeNumberText(new ExactNumber(cellText(v)), locale);
}

/** A short description of the points a chart draws, for people who cannot see it. */
export function pointCount(lines: Line[]): number {
  return lines.reduce((n, l) => n + l.values.filter((v) => v !== null).length, 0);
}

/** What the grid takes for one character of a cell and for a cell's padding, in pixels. */
const CHAR = 7.6;
const PAD = 22;
const NARROWEST = 40;

/**
 * Column widths that fit a table widget's `available` pixels, so the widget's edge never cuts a
 * cell (a right-aligned 297.5 cut to its first digit reads as 2). Each column first gives up the
 * room only its heading needs (the heading then ends in an ellipsis); then the columns of texts
 * and times narrow, and only after them the columns of numbers, a cell too long for its column
 * ending in an ellipsis; when even the narrowest columns do not fit, the table scrolls. Measured
 * as the grid measures: the first and the last 150 rows.
 */
export function fitWidths(columns: string[], rows: Row[], text: (v: unknown, column: number) => string, available: number): number[] {
  const picks: number[] = [];
  for (let r = 0; r < Math.min(rows.length, 150); r++) picks.push(r);
  for (let r = Math.max(150, rows.length - 150); r < rows.length; r++) picks.push(r);
  const px = (chars: number, least: number) => Math.max(least, Math.min(420, chars * CHAR + PAD));
  const full: number[] = [];
  const need: number[] = [];
  const numeric: boolean[] = [];
  columns.forEach((c, i) => {
    let longest = 0;
    for (const r of picks) longest = Math.max(longest, text(rows[r][i], i).length);
    full.push(px(Math.max(longest, c.length), 70));
    need.push(Math.min(full[i], px(longest, NARROWEST)));
    numeric.push(picks.some((r) => isNumber(rows[r][i])));
  });
  const sum = (ws: number[]) => ws.reduce((a, b) => a + b, 0);
  const room = Math.floor(available);
  if (sum(full) <= room) return full;
  if (sum(need) <= room) {
    const spare = (room - sum(need)) / (sum(full) - sum(need));
    return need.map((w, i) => Math.floor(w + (full[i] - w) * spare));
  }
  // Narrows the columns `which` picks alike, down to the narrowest, into what `room` leaves them.
  const narrow = (ws: number[], which: (i: number) => boolean) => {
    const kept = sum(ws.filter((_, i) => !which(i)));
    const least = NARROWEST * ws.filter((_, i) => which(i)).length;
    const wanted = sum(ws.filter((_, i) => which(i)));
    const share = wanted === least ? 0 : Math.max(0, Math.min(1, (room - kept - least) / (wanted - least)));
    return ws.map((w, i) => (which(i) ? Math.floor(NARROWEST + (w - NARROWEST) * share) : w));
  };
  const texts = narrow(need, (i) => !numeric[i]);
  if (sum(texts) <= room) return texts;
  return narrow(texts, (i) => numeric[i]);
}
