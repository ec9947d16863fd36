// The answer of a query in the form the grid and the chart read: one entry per series, its
// rows kept as the row arrays of the answer (no object per cell).
import type { QueryResult, Row } from "../core/types";

export interface SeriesView {
  statement: number;
  name: string;
  tags: Record<string, string> | null;
  columns: string[];
  rows: Row[];
}

export interface ResultView {
  series: SeriesView[];
  /** Statement errors as the server worded them. */
  errors: { statement: number; text: string }[];
  rowCount: number;
  executionTime: number | null;
  elapsed: number;
  sqlType: string | null;
  statements: number;
  messages: string[];
}

export function toResultView(r: QueryResult, elapsed: number): ResultView {
  const series: SeriesView[] = [];
  const errors: ResultView["errors"] = [];
  let rows = 0;
  (r.results ?? []).forEach((item, statement) => {
    if (item.error) errors.push({ statement, text: item.error });
    for (const s of item.series ?? []) {
      series.push({ statement, name: s.name, tags: s.tags, columns: s.columns, rows: s.values ?? [] });
      rows += (s.values ?? []).length;
    }
  });
  if (r.error) errors.push({ statement: -1, text: r.error });
  // The flat copy of the rows is not kept: the series hold them.
  if (series.length === 0 && r.columns && r.data && r.data.length > 0) {
    series.push({ statement: 0, name: "", tags: null, columns: r.columns, rows: r.data });
    rows = r.data.length;
  }
  return {
    series,
    errors,
    rowCount: r.rowCount ?? rows,
    executionTime: r.executionTime,
    elapsed,
    sqlType: r.sqlType ?? null,
    statements: (r.results ?? []).length,
    messages: (r.messages ?? []).map((m) => m.message),
  };
}

/** Parses an answer text, dropping the flat copy of the rows before anything else holds it. */
export function parseResult(text: string): QueryResult {
  const r = JSON.parse(text) as QueryResult;
  if (r.results && r.results.some((i) => i.series && i.series.length > 0)) {
    delete r.data;
  }
  return r;
}

export function seriesLabel(s: SeriesView): string {
  const tags = s.tags ? Object.entries(s.tags).map(([k, v]) => `${k}=${v}`).join(", ") : "";
  return tags ? `${s.name} (${tags})` : s.name;
}

export function isNumber(v: unknown): v is number {
  return typeof v === "number";
}

/** The text a cell shows and copies: null as null, objects as JSON. */
export function cellText(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

export type SortDir = "asc" | "desc";

function compare(a: unknown, b: unknown): number {
  if (a === b) return 0;
  if (a === null || a === undefined) return 1;
  if (b === null || b === undefined) return -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  const sa = cellText(a), sb = cellText(b);
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

/** An order of row indexes sorted by one column; the rows themselves are not moved. Nulls last. */
export function sortOrder(rows: Row[], column: number, dir: SortDir): Uint32Array {
  const order = new Uint32Array(rows.length);
  for (let i = 0; i < order.length; i++) order[i] = i;
  const sign = dir === "asc" ? 1 : -1;
  const col = rows.map((r) => r[column]);
  order.sort((x, y) => {
    const a = col[x], b = col[y];
    const an = a === null || a === undefined, bn = b === null || b === undefined;
    if (an || bn) return an === bn ? x - y : an ? 1 : -1;
    return sign * compare(a, b) || x - y;
  });
  return order;
}

/** Tab-separated text of rows (with a header line), as spreadsheets paste it. */
export function rowsAsText(columns: string[], rows: Row[]): string {
  const esc = (s: string) => s.replace(/[\t\n\r]/g, " ");
  const lines = [columns.map(esc).join("\t")];
  for (const r of rows) lines.push(r.map((v) => esc(cellText(v))).join("\t"));
  return lines.join("\n");
}

/** Index of the time column, when the series has one. */
export function timeColumn(s: SeriesView): number {
  const i = s.columns.findIndex((c) => c === "time" || c === "_time" || c === "Time");
  if (i < 0) return -1;
  const first = s.rows.find((r) => r[i] !== null && r[i] !== undefined);
  if (!first) return -1;
  const v = first[i];
  if (typeof v === "number") return i;
  if (typeof v === "string" && !Number.isNaN(Date.parse(v))) return i;
  return -1;
}

/** Seconds since the epoch of a time cell (numbers are taken as ns, us, ms or s by size). */
export function timeSeconds(v: unknown): number | null {
  if (typeof v === "number") {
    const a = Math.abs(v);
    if (a > 1e17) return v / 1e9;
    if (a > 1e14) return v / 1e6;
    if (a > 1e11) return v / 1e3;
    return v;
  }
  if (typeof v === "string") {
    const ms = Date.parse(v);
    return Number.isNaN(ms) ? null : ms / 1000;
  }
  return null;
}
