// The answer of a query in the form the grid and the chart read: one entry per series, its
// rows kept as the row arrays of the answer (no object per cell). Numbers a JS number would
// change arrive as ExactNumbers and are shown, copied and sorted by their text.
import { ExactNumber, parseJson, stringifyJson } from "../core/json";
import type { QueryResult, Row } from "../core/types";
import { t } from "./i18n";

/** The unit of a time column given as an integer (3.x: nanoseconds, IoTDB: milliseconds). */
export type TimeUnit = "s" | "ms" | "us" | "ns";

/** The time unit of a connection's integer time columns, when its kind says it. */
export function timeUnitOf(conn: { dbType?: string; version?: string | null } | null | undefined): TimeUnit | null {
  if (!conn) return null;
  if (conn.dbType === "iotdb") return "ms";
  if (conn.version && conn.version.startsWith("3")) return "ns";
  return null;
}

/**
 * The name the core gives the series of an answer it builds itself, by the connection and the
 * database the statement ran in: IoTDB's answer without a database is named "default". Shown as
 * the page's own title of a result, the core's answer to its other callers unchanged.
 */
export function builtSeriesName(conn: { dbType?: string } | null | undefined, database: string | null | undefined): string | null {
  return conn?.dbType === "iotdb" && !database ? "default" : null;
}

export interface SeriesView {
  statement: number;
  name: string;
  tags: Record<string, string> | null;
  columns: string[];
  rows: Row[];
  /** A time column of integers, shown as RFC 3339 times. */
  time?: { column: number; unit: TimeUnit } | null;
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

/** The time column of integers of a series, and its unit (the connection's, or guessed by size). */
export function integerTime(columns: string[], rows: Row[], unit: TimeUnit | null): SeriesView["time"] {
  const column = columns.findIndex((c) => c === "time" || c === "Time" || c === "_time");
  if (column < 0) return null;
  const first = rows.find((r) => r[column] !== null && r[column] !== undefined);
  if (!first) return null;
  const v = first[column];
  if (!(typeof v === "number" && Number.isInteger(v)) && !(v instanceof ExactNumber && /^-?\d+$/.test(v.text))) return null;
  return { column, unit: unit ?? guessUnit(v) };
}

function guessUnit(v: number | ExactNumber): TimeUnit {
  const a = Math.abs(typeof v === "number" ? v : v.toNumber());
  return a > 1e17 ? "ns" : a > 1e14 ? "us" : a > 1e11 ? "ms" : "s";
}

const PER_SECOND: Record<TimeUnit, bigint> = { s: 1n, ms: 1000n, us: 1000000n, ns: 1000000000n };
const DIGITS: Record<TimeUnit, number> = { s: 0, ms: 3, us: 6, ns: 9 };

/** RFC 3339 text (UTC) of an integer time, with the fraction digits the value has; null if it is none. */
export function timeText(v: unknown, unit: TimeUnit): string | null {
  let n: bigint;
  try {
    if (typeof v === "number" && Number.isSafeInteger(v)) n = BigInt(v);
    else if (v instanceof ExactNumber && /^-?\d+$/.test(v.text)) n = BigInt(v.text);
    else return null;
  } catch {
    return null;
  }
  const per = PER_SECOND[unit];
  let secs = n / per;
  let frac = n % per;
  if (frac < 0n) {
    frac += per;
    secs -= 1n;
  }
  const ms = Number(secs) * 1000;
  if (!(Math.abs(ms) <= 8.64e15)) return null;
  const base = new Date(ms).toISOString().replace(/\.\d{3}Z$/, "");
  const fraction = frac === 0n ? "" : "." + frac.toString().padStart(DIGITS[unit], "0").replace(/0+$/, "");
  return base + fraction + "Z";
}

/** The text a cell of a series shows and copies: its time column as times. */
export function seriesCellText(s: Pick<SeriesView, "time">): (v: unknown, column: number) => string {
  const time = s.time;
  if (!time) return (v) => cellText(v);
  return (v, column) => (column === time.column ? timeText(v, time.unit) ?? cellText(v) : cellText(v));
}

export function toResultView(r: QueryResult, elapsed: number, timeUnit: TimeUnit | null = null, builtName: string | null = null): ResultView {
  const series: SeriesView[] = [];
  const errors: ResultView["errors"] = [];
  let rows = 0;
  (r.results ?? []).forEach((item, statement) => {
    if (item.error) errors.push({ statement, text: item.error });
    for (const s of item.series ?? []) {
      const values = s.values ?? [];
      const name = builtName !== null && s.name === builtName && !s.tags ? BUILT_SERIES : s.name;
      series.push({ statement, name, tags: s.tags, columns: s.columns, rows: values, time: integerTime(s.columns, values, timeUnit) });
      rows += (s.values ?? []).length;
    }
  });
  if (r.error) errors.push({ statement: -1, text: r.error });
  // The flat copy of the rows is not kept: the series hold them.
  if (series.length === 0 && r.columns && r.data && r.data.length > 0) {
    series.push({ statement: 0, name: "", tags: null, columns: r.columns, rows: r.data, time: integerTime(r.columns, r.data, timeUnit) });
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

const hasSeries = (r: QueryResult) => !!r.results && r.results.some((i) => i.series && i.series.length > 0);

/**
 * The text of an answer without its flat copy of the rows ("data", written after "results" and
 * before "columns"), or null when it has none. `,"data":[` can only be a key (a string's quotes
 * are escaped), and the one of the answer is the last.
 */
export function withoutData(text: string): string | null {
  const at = text.lastIndexOf(',"data":[');
  if (at < 0) return null;
  const columns = text.lastIndexOf('],"columns":[');
  if (columns > at) return text.slice(0, at) + text.slice(columns + 1);
  let end = text.length;
  while (end > 0 && /\s/.test(text[end - 1])) end--;
  if (!text.startsWith("]}", end - 2)) return null;
  return text.slice(0, at) + "}";
}

/**
 * Parses an answer text once, keeping every digit. When its series hold the rows, the flat copy
 * ("data") is cut from the text before parsing: half the text, never read.
 */
export function parseResult(text: string): QueryResult {
  const cut = withoutData(text);
  if (cut !== null) {
    try {
      const r = parseJson(cut) as QueryResult;
      if (r && typeof r === "object" && hasSeries(r) && !("data" in r)) return r;
    } catch {
      // not the answer's form: read it whole
    }
  }
  const r = parseJson(text) as QueryResult;
  if (hasSeries(r)) delete r.data;
  return r;
}

/** The name the core gives the one series of an answer it builds from a table (no server's name). */
const BUILT_SERIES = "query_result";

export function seriesLabel(s: SeriesView): string {
  const tags = s.tags ? Object.entries(s.tags).map(([k, v]) => `${k}=${v}`).join(", ") : "";
  if (!tags && s.name === BUILT_SERIES) return t("query.resultSeries");
  return tags ? `${s.name} (${tags})` : s.name;
}

export function isNumber(v: unknown): v is number | ExactNumber {
  return typeof v === "number" || v instanceof ExactNumber;
}

/** A numeric cell as a JS number, for drawing (never for showing); null for anything else. */
export function plotNumber(v: unknown): number | null {
  if (typeof v === "number") return v;
  if (v instanceof ExactNumber) {
    const n = v.toNumber();
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/**
 * A number with every digit, grouped and with the decimal sign of the page's language
 * (Intl would round it to its digit limits).
 */
export function localeNumberText(v: number | ExactNumber, locale: string): string {
  const text = v instanceof ExactNumber ? v.text : String(v);
  const m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(text);
  if (!m) return text;
  const parts = new Intl.NumberFormat(locale).formatToParts(12345.5);
  const group = parts.find((x) => x.type === "group")?.value ?? ",";
  const decimal = parts.find((x) => x.type === "decimal")?.value ?? ".";
  const whole = m[2].replace(/\B(?=(\d{3})+(?!\d))/g, group);
  return m[1] + whole + (m[3] ? decimal + m[3] : "");
}

/** The text a cell shows and copies: null as null, numbers with every digit, objects as JSON. */
export function cellText(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (v instanceof ExactNumber) return v.text;
  if (Object.is(v, -0)) return "-0";
  if (typeof v === "object") return stringifyJson(v);
  return String(v);
}

export type SortDir = "asc" | "desc";

/** Integer text of a number cell (exact), or null. */
function integerOf(v: unknown): bigint | null {
  if (typeof v === "number") return Number.isSafeInteger(v) ? BigInt(v) : null;
  if (v instanceof ExactNumber && /^-?\d+$/.test(v.text)) return BigInt(v.text);
  return null;
}

function compareNumbers(a: number | ExactNumber, b: number | ExactNumber): number {
  if (typeof a === "number" && typeof b === "number") return a - b;
  const x = integerOf(a), y = integerOf(b);
  if (x !== null && y !== null) return x < y ? -1 : x > y ? 1 : 0;
  const p = typeof a === "number" ? a : a.toNumber(), q = typeof b === "number" ? b : b.toNumber();
  return p < q ? -1 : p > q ? 1 : 0;
}

function compare(a: unknown, b: unknown): number {
  if (a === b) return 0;
  if (a === null || a === undefined) return 1;
  if (b === null || b === undefined) return -1;
  if ((typeof a === "bigint" || typeof a === "number") && (typeof b === "bigint" || typeof b === "number")) return a < b ? -1 : a > b ? 1 : 0;
  if (isNumber(a) && isNumber(b)) return compareNumbers(a, b);
  const sa = cellText(a), sb = cellText(b);
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

/** An order of row indexes sorted by one column; the rows themselves are not moved. Nulls last. */
export function sortOrder(rows: Row[], column: number, dir: SortDir): Uint32Array {
  const order = new Uint32Array(rows.length);
  for (let i = 0; i < order.length; i++) order[i] = i;
  const sign = dir === "asc" ? 1 : -1;
  // Kept numbers are compared as BigInts (made once per cell; JS compares them with numbers exactly).
  const col = rows.map((r) => {
    const v = r[column];
    if (!(v instanceof ExactNumber)) return v;
    return /^-?\d+$/.test(v.text) ? BigInt(v.text) : v.toNumber();
  });
  order.sort((x, y) => {
    const a = col[x], b = col[y];
    const an = a === null || a === undefined, bn = b === null || b === undefined;
    if (an || bn) return an === bn ? x - y : an ? 1 : -1;
    return sign * compare(a, b) || x - y;
  });
  return order;
}

type CellTextOf = (v: unknown, column: number) => string;

/** Tab-separated text of rows (with a header line), as spreadsheets paste it. */
export function rowsAsText(columns: string[], rows: Row[], text: CellTextOf = (v) => cellText(v)): string {
  const esc = (s: string) => s.replace(/[\t\n\r]/g, " ");
  const lines = [columns.map(esc).join("\t")];
  for (const r of rows) lines.push(r.map((v, c) => esc(text(v, c))).join("\t"));
  return lines.join("\n");
}

/** RFC 4180 text of rows with a header line: CRLF line ends, fields with , " CR or LF quoted. */
export function rowsAsCsv(columns: string[], rows: Row[], text: CellTextOf = (v) => cellText(v)): string {
  const field = (s: string) => (/[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s);
  const lines = [columns.map(field).join(",")];
  for (const r of rows) lines.push(r.map((v, c) => (v === null || v === undefined ? "" : field(text(v, c)))).join(","));
  return lines.join("\r\n") + "\r\n";
}

/** Index of the time column, when the series has one. */
export function timeColumn(s: SeriesView): number {
  const i = s.columns.findIndex((c) => c === "time" || c === "_time" || c === "Time");
  if (i < 0) return -1;
  const first = s.rows.find((r) => r[i] !== null && r[i] !== undefined);
  if (!first) return -1;
  const v = first[i];
  if (isNumber(v)) return i;
  if (typeof v === "string" && !Number.isNaN(Date.parse(v))) return i;
  return -1;
}

/** Seconds since the epoch of a time cell (numbers in `unit`, or taken as ns, us, ms or s by size). */
export function timeSeconds(v: unknown, unit?: TimeUnit | null): number | null {
  if (v instanceof ExactNumber) v = v.toNumber();
  if (typeof v === "number" && unit) return v / Number(PER_SECOND[unit]);
  if (typeof v === "number") {
    const a = Math.abs(v);
    if (a > 1e17) return v / 1e9;
    if (a > 1e14) return v / 1e6;
    if (a > 1e11) return v / 1e3;
    return v;
  }
  if (typeof v === "string") {
    const fast = rfc3339Seconds(v);
    if (fast !== null) return fast;
    const ms = Date.parse(v);
    return Number.isNaN(ms) ? null : ms / 1000;
  }
  return null;
}

let lastDay = "";
let lastDaySeconds = 0;
const digit = (s: string, i: number) => s.charCodeAt(i) - 48;

/**
 * Seconds of "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (the form servers answer in) without Date.parse,
 * which a chart of 300,000 points feels; null for any other form.
 */
function rfc3339Seconds(v: string): number | null {
  const n = v.length;
  if (n < 20 || v.charCodeAt(n - 1) !== 90 || v.charCodeAt(10) !== 84 || v.charCodeAt(4) !== 45 || v.charCodeAt(13) !== 58) return null;
  // Most points share the day of the point before: compared in place, no new string.
  if (lastDay === "" || !v.startsWith(lastDay)) {
    const ms = Date.UTC(digit(v, 0) * 1000 + digit(v, 1) * 100 + digit(v, 2) * 10 + digit(v, 3), digit(v, 5) * 10 + digit(v, 6) - 1, digit(v, 8) * 10 + digit(v, 9));
    if (Number.isNaN(ms)) return null;
    lastDay = v.slice(0, 10);
    lastDaySeconds = ms / 1000;
  }
  let secs = lastDaySeconds + (digit(v, 11) * 10 + digit(v, 12)) * 3600 + (digit(v, 14) * 10 + digit(v, 15)) * 60 + digit(v, 17) * 10 + digit(v, 18);
  if (n > 20) {
    if (v.charCodeAt(19) !== 46) return null;
    let f = 0;
    let scale = 1;
    for (let i = 20; i < n - 1; i++) {
      const d = digit(v, i);
      if (d < 0 || d > 9) return null;
      f = f * 10 + d;
      scale *= 10;
    }
    secs += f / scale;
  }
  return Number.isFinite(secs) ? secs : null;
}
