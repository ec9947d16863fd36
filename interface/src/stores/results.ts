// The answer of a query in the form the grid and the chart read: one entry per series, its
// rows kept as the row arrays of the answer (no object per cell), or, for the answer a query tab
// reads as it comes, in a RowTable of typed columns. Numbers a JS number would change arrive as
// ExactNumbers and are shown, copied and sorted by their text.
import { ExactNumber, parseJson, stringifyJson } from "../core/json";
import type { QueryResult, Row } from "../core/types";
import { t } from "./i18n";
import { Cell, RowTable, canonicalTime } from "./rowTable";

/** The rows of a series: the answer's row arrays or a RowTable. */
export interface Rows {
  readonly length: number;
  at(i: number): Row | undefined;
}

/** Cell c of row i. */
export function cellOf(rows: Rows, i: number, c: number): unknown {
  if (rows instanceof RowTable) return rows.cell(i, c);
  return (rows as Row[])[i]?.[c];
}

/** The first row whose cell c holds a value, or undefined. */
function firstValue(rows: Rows, c: number): unknown {
  for (let i = 0; i < rows.length; i++) {
    const v = cellOf(rows, i, c);
    if (v !== null && v !== undefined) return v;
  }
  return undefined;
}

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

export interface SeriesView<R extends Rows = Row[]> {
  statement: number;
  name: string;
  tags: Record<string, string> | null;
  columns: string[];
  rows: R;
  /** A time column of integers, shown as RFC 3339 times. */
  time?: { column: number; unit: TimeUnit } | null;
}

/** How an answer read as it came stands. */
export interface AnswerState {
  /** The answer's last line has come (or the run ended otherwise). */
  done: boolean;
  /** Rows of the answer that came, and those the page holds (the first ones). */
  received: number;
  held: number;
  /** Rows were left out: the page's budget for an answer was reached. */
  over: boolean;
  /** The body ended without its last line. */
  cut: boolean;
  /** The core's text of a run that failed once rows had come. */
  failed: string | null;
}

export interface ResultView<R extends Rows = Row[]> {
  series: SeriesView<R>[];
  /** Statement errors as the server worded them. */
  errors: { statement: number; text: string }[];
  rowCount: number;
  executionTime: number | null;
  elapsed: number;
  sqlType: string | null;
  statements: number;
  messages: string[];
  /** Of an answer read as it came. */
  answer?: AnswerState;
}

/** The time column of integers of a series, and its unit (the connection's, or guessed by size). */
export function integerTime(columns: string[], rows: Rows, unit: TimeUnit | null): SeriesView["time"] {
  const column = columns.findIndex((c) => c === "time" || c === "Time" || c === "_time");
  if (column < 0) return null;
  const v = firstValue(rows, column);
  if (v === undefined) return null;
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
export const BUILT_SERIES = "query_result";

export function seriesLabel(s: Pick<SeriesView<Rows>, "name" | "tags">): string {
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

// The sort's classes of cell, in their order: numbers (with the infinities), NaN, times, true and
// false, text (and anything else by its text); nulls last whichever way.
const K_NUMBER = 0, K_NAN = 1, K_TIME = 2, K_BOOL = 3, K_TEXT = 4, K_NULL = 9;

/** What a sort compares, one entry per row: a class and a key within it. */
interface SortKeys {
  kind: Uint8Array;
  /** A number, a time's second, or 0/1 of a boolean. */
  num: Float64Array;
  /** A time's nanosecond. */
  sub: Float64Array | null;
  /** Kept integers (past 2^53): compared exactly (JS compares a BigInt with a number exactly). */
  big: (bigint | undefined)[] | null;
  text: (string | undefined)[] | null;
}

const NAMED: Record<string, number> = { NaN: NaN, Infinity: Infinity, "-Infinity": -Infinity };

/**
 * The instant of a time text: its second since the epoch and the nanosecond in it, for RFC 3339
 * with 0 to 9 fraction digits and a "Z" or an offset; null for anything else.
 */
export function timeInstant(v: string): { seconds: number; nanos: number } | null {
  const exact = canonicalTime(v);
  if (exact) return exact;
  const m = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?([Zz]|[+-]\d{2}:\d{2})$/.exec(v);
  if (!m) return null;
  const ms = Date.parse(m[1] + "T" + m[2] + (m[4] === "z" ? "Z" : m[4]));
  if (Number.isNaN(ms)) return null;
  return { seconds: ms / 1000, nanos: m[3] ? Number(m[3].padEnd(9, "0")) : 0 };
}

function keysOf(rows: Rows, column: number): SortKeys {
  const n = rows.length;
  const keys: SortKeys = { kind: new Uint8Array(n), num: new Float64Array(n), sub: null, big: null, text: null };
  const table = rows instanceof RowTable ? rows : null;
  for (let i = 0; i < n; i++) {
    if (table) {
      // Plain numbers and times straight from their typed columns.
      const k = table.kind(i, column);
      if (k === Cell.Number) {
        const x = table.number(i, column);
        keys.kind[i] = Number.isNaN(x) ? K_NAN : K_NUMBER;
        keys.num[i] = x;
        continue;
      }
      if (k === Cell.Time) {
        keys.kind[i] = K_TIME;
        keys.num[i] = table.number(i, column);
        (keys.sub ??= new Float64Array(n))[i] = table.nanos(i, column);
        continue;
      }
    }
    const v = table ? table.cell(i, column) : (rows as Row[])[i]?.[column];
    if (v === null || v === undefined) keys.kind[i] = K_NULL;
    else if (typeof v === "number") {
      keys.kind[i] = Number.isNaN(v) ? K_NAN : K_NUMBER;
      keys.num[i] = v;
    } else if (v instanceof ExactNumber) {
      keys.kind[i] = K_NUMBER;
      if (/^-?\d+$/.test(v.text)) (keys.big ??= new Array<bigint | undefined>(n))[i] = BigInt(v.text);
      else keys.num[i] = v.toNumber();
    } else if (typeof v === "boolean") {
      keys.kind[i] = K_BOOL;
      keys.num[i] = v ? 1 : 0;
    } else if (typeof v === "string" && v in NAMED) {
      const x = NAMED[v];
      keys.kind[i] = Number.isNaN(x) ? K_NAN : K_NUMBER;
      keys.num[i] = x;
    } else {
      const text = typeof v === "string" ? v : cellText(v);
      const at = text.length >= 19 && text.length <= 40 ? timeInstant(text) : null;
      if (at) {
        keys.kind[i] = K_TIME;
        keys.num[i] = at.seconds;
        (keys.sub ??= new Float64Array(n))[i] = at.nanos;
      } else {
        keys.kind[i] = K_TEXT;
        (keys.text ??= new Array<string | undefined>(n))[i] = text;
      }
    }
  }
  return keys;
}

/**
 * An order of every row's index sorted by one column; the rows themselves are not moved. Numbers
 * compare exactly (kept integers too), times by their instant to the nanosecond, text as text;
 * nulls last either way, equal cells in the answer's order.
 */
export function sortOrder(rows: Rows, column: number, dir: SortDir): Uint32Array {
  const order = new Uint32Array(rows.length);
  for (let i = 0; i < order.length; i++) order[i] = i;
  const sign = dir === "asc" ? 1 : -1;
  const { kind, num, sub, big, text } = keysOf(rows, column);
  order.sort((x, y) => {
    const kx = kind[x], ky = kind[y];
    if (kx !== ky) {
      if (kx === K_NULL) return 1;
      if (ky === K_NULL) return -1;
      return sign * (kx - ky);
    }
    let d = 0;
    if (kx === K_NUMBER) {
      const a = big?.[x] ?? num[x], b = big?.[y] ?? num[y];
      d = a < b ? -1 : a > b ? 1 : 0;
    } else if (kx === K_TIME) d = num[x] - num[y] || sub![x] - sub![y];
    else if (kx === K_BOOL) d = num[x] - num[y];
    else if (kx === K_TEXT) {
      const a = text![x]!, b = text![y]!;
      d = a < b ? -1 : a > b ? 1 : 0;
    }
    return sign * d || x - y;
  });
  return order;
}

type CellTextOf = (v: unknown, column: number) => string;

/** Tab-separated text of rows (with a header line), as spreadsheets paste it. */
export function rowsAsText(columns: string[], rows: Row[], text: CellTextOf = (v) => cellText(v)): string {
  return copyRows("text", columns, rows, null, text, Infinity).text;
}

/** RFC 4180 text of rows with a header line: CRLF line ends, fields with , " CR or LF quoted. */
export function rowsAsCsv(columns: string[], rows: Row[], text: CellTextOf = (v) => cellText(v)): string {
  return copyRows("csv", columns, rows, null, text, Infinity).text;
}

const TSV_SPECIAL = /[\t\n\r]/;
const CSV_SPECIAL = /[",\r\n]/;

/** The most text a copy makes: a clipboard takes no more (and a JS string not much more). */
export const COPY_LIMIT = 256 * 1024 * 1024;

/**
 * The text of rows in the given order (every row when none), tab-separated ("text") or as
 * RFC 4180 ("csv"), with a header line; no more than `limit` characters of it: the rows that
 * fit, and how many those are.
 */
export function copyRows(
  form: "text" | "csv",
  columns: string[],
  rows: Rows,
  order: Uint32Array | null,
  text: CellTextOf = (v) => cellText(v),
  limit = COPY_LIMIT,
): { text: string; copied: number; total: number } {
  const esc = (s: string) => (TSV_SPECIAL.test(s) ? s.replace(/[\t\n\r]/g, " ") : s);
  const field = (s: string) => (CSV_SPECIAL.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s);
  const csv = form === "csv";
  const end = csv ? "\r\n" : "\n";
  const lines = [csv ? columns.map(field).join(",") : columns.map(esc).join("\t")];
  let size = lines[0].length;
  const total = order ? Math.min(order.length, rows.length) : rows.length;
  const width = columns.length;
  const table = rows instanceof RowTable ? rows : null;
  const sep = csv ? "," : "\t";
  let copied = 0;
  for (; copied < total; copied++) {
    const i = order ? order[copied] : copied;
    let line = "";
    for (let c = 0; c < width; c++) {
      const v = table ? table.cell(i, c) : (rows as Row[])[i]?.[c];
      // Only a string's (or an object's) text can hold a separator.
      const plain = typeof v === "number" || typeof v === "boolean" || v === null || v === undefined;
      const cell = csv ? (v === null || v === undefined ? "" : plain ? text(v, c) : field(text(v, c))) : plain ? text(v, c) : esc(text(v, c));
      line = c === 0 ? cell : line + sep + cell;
    }
    if (size + end.length + line.length > limit) break;
    size += end.length + line.length;
    lines.push(line);
  }
  return { text: lines.join(end) + (csv ? end : ""), copied, total };
}

/** Index of the time column, when the series has one. */
export function timeColumn(s: SeriesView<Rows>): number {
  const i = s.columns.findIndex((c) => c === "time" || c === "_time" || c === "Time");
  if (i < 0) return -1;
  const v = firstValue(s.rows, i);
  if (v === undefined) return -1;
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
