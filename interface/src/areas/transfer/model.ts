import { ExactNumber, parseJson, stringifyJson } from "../../core/json";

// What the transfer screens work out before they call the core: a file's rows and columns, the
// mapping of each column, the import request's pieces, and where the core's error points.

/** What a column becomes: the point's time, a tag, a field of a type, or nothing. */
export type ColumnRole = "time" | "tag" | "field" | "skip";
export type FieldType = "number" | "integer" | "boolean" | "string";

/** What a number in the time column counts since 1970. */
export type TimeUnit = "s" | "ms" | "us" | "ns";
export const TIME_UNITS: TimeUnit[] = ["s", "ms", "us", "ns"];

export interface ColumnMapping {
  source: string;
  target: string;
  role: ColumnRole;
  type: FieldType;
  /** For the time column when it holds numbers: their unit. */
  unit?: TimeUnit;
  /** The type is the one the measurement already holds on the server. */
  serverType?: boolean;
  /** Why a column of texts was guessed a tag or a field: a catalogue key and its values, for the role guessed. */
  why?: { role: ColumnRole; key: string; params: Record<string, string | number> };
}

/** A table read from a file: the column names and the rows, each cell as the file gave it. */
export interface Table {
  columns: string[];
  rows: unknown[][];
}

/** RFC 4180 text (quoted cells, doubled quotes, CRLF or LF) to rows of texts; a leading BOM is dropped. */
export function parseCsv(text: string, delimiter = ","): string[][] {
  const s = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false;
  let i = 0;
  while (i < s.length) {
    const ch = s[i];
    if (quoted) {
      if (ch === '"') {
        if (s[i + 1] === '"') {
          cell += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else cell += ch;
      i++;
      continue;
    }
    if (ch === '"' && cell === "") quoted = true;
    else if (ch === delimiter) {
      row.push(cell);
      cell = "";
    } else if (ch === "\n" || ch === "\r") {
      row.push(cell);
      rows.push(row);
      row = [];
      cell = "";
      if (ch === "\r" && s[i + 1] === "\n") i++;
    } else cell += ch;
    i++;
  }
  if (cell !== "" || row.length > 0) {
    row.push(cell);
    rows.push(row);
  }
  // Blank lines carry no row.
  return rows.filter((r) => !(r.length === 1 && r[0] === ""));
}

export class TableError extends Error {
  constructor(readonly key: string, readonly params: Record<string, string | number> = {}) {
    super(key);
  }
}

/** A CSV file with its header first. An empty cell holds no value (CSV cannot tell an empty text from none). */
export function csvTable(text: string): Table {
  const all = parseCsv(text);
  if (all.length === 0) throw new TableError("transfer.fileEmpty");
  const [columns, ...cells] = all;
  const rows = cells.map((r, i) => {
    if (r.length !== columns.length) throw new TableError("transfer.csvWidth", { line: i + 2, n: r.length, expected: columns.length });
    return r.map((c) => (c === "" ? null : c));
  });
  return { columns, rows };
}

const VALID_NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;

/**
 * JSON text with every number as it is written (an ExactNumber of its text): 20.0 and 1e20 stay
 * numbers with a fraction or an exponent, -0.0 keeps its sign, and no digit is lost. Every number
 * token outside the strings is put in a marked string for JSON.parse and turned back after.
 */
export function parseJsonNumbersAsWritten(text: string): unknown {
  let marker = -1;
  for (let code = 0xe000; code < 0xe100 && marker < 0; code++)
    if (!text.includes(String.fromCharCode(code)) && !new RegExp("\\\\u" + code.toString(16), "i").test(text)) marker = code;
  if (marker < 0) return parseJson(text);
  const mark = String.fromCharCode(marker);
  const parts: string[] = [];
  let at = 0;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === 34) {
      for (i++; i < n; i++) {
        const d = text.charCodeAt(i);
        if (d === 92) i++;
        else if (d === 34) break;
      }
      i++;
      continue;
    }
    if (c === 45 || (c >= 48 && c <= 57)) {
      let j = i + 1;
      for (; j < n; j++) {
        const d = text.charCodeAt(j);
        if (!((d >= 48 && d <= 57) || d === 46 || d === 101 || d === 69 || d === 43 || d === 45)) break;
      }
      const token = text.slice(i, j);
      // Anything but a valid number stays as it is, for JSON.parse to refuse.
      if (VALID_NUMBER.test(token)) {
        parts.push(text.slice(at, i), '"', mark, token, '"');
        at = j;
      }
      i = j;
      continue;
    }
    i++;
  }
  if (parts.length === 0) return JSON.parse(text);
  parts.push(text.slice(at));
  const revive = (v: unknown): unknown => {
    if (typeof v === "string") return v.charCodeAt(0) === marker ? new ExactNumber(v.slice(1)) : v;
    if (v === null || typeof v !== "object") return v;
    if (Array.isArray(v)) {
      for (let k = 0; k < v.length; k++) v[k] = revive(v[k]);
      return v;
    }
    const o = v as Record<string, unknown>;
    for (const k of Object.keys(o)) o[k] = revive(o[k]);
    return o;
  };
  return revive(JSON.parse(parts.join("")));
}

/** A JSON array of objects (or one object): the columns are every key in order of first sight. */
export function jsonTable(text: string): Table {
  let value: unknown;
  try {
    // Every number as written: nanosecond times and integers past 2^53 exact, 1e400 as 1e400,
    // 20.0 a number with a fraction (a float field), -0.0 with its sign.
    value = parseJsonNumbersAsWritten(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  } catch (e) {
    throw new TableError("transfer.jsonBad", { reason: e instanceof Error ? e.message : String(e) });
  }
  const list = Array.isArray(value) ? value : [value];
  const columns: string[] = [];
  const seen = new Set<string>();
  list.forEach((o, i) => {
    if (!o || typeof o !== "object" || Array.isArray(o) || o instanceof ExactNumber) throw new TableError("transfer.jsonNotObject", { n: i + 1 });
    for (const k of Object.keys(o))
      if (!seen.has(k)) {
        seen.add(k);
        columns.push(k);
      }
  });
  if (list.length === 0) throw new TableError("transfer.fileEmpty");
  const rows = list.map((o) => columns.map((c) => (c in (o as object) ? (o as Record<string, unknown>)[c] : null)));
  return { columns, rows };
}

const TIME_NAMES = /^(time|timestamp|_time|ts|date|datetime)$/i;
const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const BOOLEAN = /^(true|false)$/i;

const WHOLE = /^[+-]?\d+$/;

/** Whether a cell holds a whole number as it stands (no point or exponent), as an integer field takes it. */
function isWhole(v: unknown): boolean {
  if (typeof v === "number") return Number.isInteger(v);
  if (typeof v === "bigint") return true;
  const t = epochText(v);
  return t !== null && WHOLE.test(t);
}

// A text of digits with a leading zero (00501, 007) is a code, kept as text.
const LEADING_ZERO = /^[+-]?0\d/;

function kindOf(v: unknown): "empty" | "number" | "boolean" | "text" {
  if (v === null || v === undefined) return "empty";
  if (typeof v === "number" || typeof v === "bigint") return "number";
  if (typeof v === "boolean") return "boolean";
  if (typeof v === "object" && epochText(v) !== null) return "number";
  const s = typeof v === "string" ? v.trim() : JSON.stringify(v);
  if (s === "") return typeof v === "string" && v === "" ? "empty" : "text";
  if (NUMBER.test(s) && !LEADING_ZERO.test(s)) return "number";
  if (BOOLEAN.test(s)) return "boolean";
  return "text";
}

// Texts are judged on at most this many rows.
const TEXT_SAMPLE = 10000;
// Fewer rows than this say nothing of how texts repeat: such a column stays a tag.
const TEXT_EVIDENCE = 20;
// More different values than this make too many series for a tag, however often they repeat.
const MAX_TAG_VALUES = 1000;

/**
 * A column of texts as a tag or a field: a tag when its values repeat (at most half as many
 * different values as rows, and not more than a thousand), so that each value is one series; a
 * text field when they are mostly different (a tag would make a series of each), as free texts,
 * names and ids are. With fewer than 20 values there is nothing to judge by, and it stays a tag.
 */
export function textRole(values: unknown[]): { role: "tag" | "field"; distinct: number; rows: number } {
  const seen = new Set<string>();
  let rows = 0;
  for (const v of values) {
    if (rows === TEXT_SAMPLE) break;
    if (v === null || v === undefined || v === "") continue;
    rows++;
    seen.add(typeof v === "string" ? v : v instanceof ExactNumber ? v.text : JSON.stringify(v));
  }
  const distinct = seen.size;
  const field = rows >= TEXT_EVIDENCE && (distinct * 2 > rows || distinct > MAX_TAG_VALUES);
  return { role: field ? "field" : "tag", distinct, rows };
}

/**
 * A first guess per column from its name and the sample rows: a time-like name is the time,
 * a column of numbers or booleans a field of that type, a column of texts a tag or a text field
 * as its values repeat (textRole, with the reason). Without a time-like name the first column
 * that reads as dates is the time.
 */
export function inferMappings(table: Table, sample = 50): ColumnMapping[] {
  const rows = table.rows.slice(0, sample);
  let timeAt = table.columns.findIndex((c) => TIME_NAMES.test(c.trim()));
  if (timeAt < 0)
    timeAt = table.columns.findIndex((_, i) => {
      const vals = rows.map((r) => r[i]).filter((v) => kindOf(v) !== "empty");
      return vals.length > 0 && vals.every((v) => typeof v === "string" && /^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?(Z|[+-]\d{2}:\d{2})?$/.test(v.trim()));
    });
  return table.columns.map((name, i) => {
    const target = name.trim() || `column_${i + 1}`;
    if (i === timeAt) {
      const unit = guessTimeUnit(rows.map((r) => r[i]));
      return unit ? { source: name, target, role: "time", type: "string", unit } : { source: name, target, role: "time", type: "string" };
    }
    const kinds = new Set(rows.map((r) => kindOf(r[i])).filter((k) => k !== "empty"));
    if (kinds.size === 1 && kinds.has("number")) {
      // Whole numbers in every row (not only the sampled ones) make an integer field.
      const whole = table.rows.every((r) => kindOf(r[i]) === "empty" || isWhole(r[i]));
      return { source: name, target, role: "field", type: whole ? "integer" : "number" };
    }
    if (kinds.size === 1 && kinds.has("boolean")) return { source: name, target, role: "field", type: "boolean" };
    const text = textRole(table.rows.map((r) => r[i]));
    const params = { distinct: text.distinct, rows: text.rows };
    if (text.rows === 0) return { source: name, target, role: "tag", type: "string" };
    const why = { role: text.role, key: text.role === "field" ? "transfer.why.field" : "transfer.why.tag", params };
    return { source: name, target, role: text.role, type: "string", why };
  });
}

const EPOCH = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

/** The text of a time cell when it is a number (a count since 1970), else null. */
export function epochText(v: unknown): string | null {
  if (typeof v === "number") return Number.isFinite(v) ? String(v) : null;
  if (typeof v === "bigint") return v.toString();
  if (v !== null && typeof v === "object" && "text" in (v as object) && typeof (v as { text: unknown }).text === "string") {
    const t = (v as { text: string }).text;
    return EPOCH.test(t) ? t : null;
  }
  if (typeof v !== "string") return null;
  const s = v.trim();
  return EPOCH.test(s) ? s : null;
}

/**
 * The unit of a column of epoch numbers from their magnitudes: times of the years 1973 to 5138
 * take 9 to 11 digits in seconds, 12 to 14 in milliseconds, 15 to 17 in microseconds and 18 or
 * more in nanoseconds. The largest magnitude decides; null when no cell is a number.
 */
export function guessTimeUnit(values: unknown[]): TimeUnit | null {
  let largest = -1;
  for (const v of values) {
    const text = epochText(v);
    if (text === null) continue;
    const n = Math.abs(Number(text));
    if (Number.isFinite(n)) largest = Math.max(largest, n);
  }
  if (largest < 0) return null;
  if (largest < 1e11) return "s";
  if (largest < 1e14) return "ms";
  if (largest < 1e17) return "us";
  return "ns";
}

/**
 * A time cell as the core will read it, in UTC, to the digits it has: an epoch number in `unit`
 * as RFC 3339 (down to nanoseconds, worked out on the digits), any other text as it is.
 */
export function timeShown(v: unknown, unit: TimeUnit | undefined): string {
  const text = epochText(v);
  if (text === null) return v === null || v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v);
  const nanos = epochNanos(text, unit ?? "ns");
  if (nanos === null) return text;
  const ms = nanos / 1_000_000n - (nanos % 1_000_000n < 0n ? 1n : 0n);
  const rest = nanos - ms * 1_000_000n;
  const date = new Date(Number(ms));
  if (Number.isNaN(date.getTime())) return text;
  const base = date.toISOString().slice(0, 19);
  const fraction = (String(date.getUTCMilliseconds()).padStart(3, "0") + String(rest).padStart(6, "0")).replace(/0+$/, "");
  return `${base}${fraction ? "." + fraction : ""}Z`;
}

/** Nanoseconds of an epoch number's text in `unit`, on its digits; null when it has a part finer than a nanosecond. */
export function epochNanos(text: string, unit: TimeUnit): bigint | null {
  const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(text.trim());
  if (!m) return null;
  const digits = (m[2] ?? "") + (m[3] ?? "");
  if (!digits) return null;
  let point = (m[2] ?? "").length + Number(m[4] ?? 0) + { s: 9, ms: 6, us: 3, ns: 0 }[unit];
  if (point > 40) return null;
  let whole = digits;
  if (point < 0) {
    whole = "0".repeat(-point) + whole;
    point = 0;
  }
  const int = whole.slice(0, point).padEnd(point, "0");
  if (/[1-9]/.test(whole.slice(point))) return null;
  const value = BigInt(int || "0");
  return m[1] === "-" ? -value : value;
}

/** The field types a measurement already has on the server ("float", "integer", "string", "boolean") as the dialog's types. */
export function serverFieldType(type: string): FieldType | null {
  switch (type) {
    case "float": return "number";
    case "integer": return "integer";
    case "string": return "string";
    case "boolean": return "boolean";
    default: return null;
  }
}

/** The mappings with each field that the measurement already holds set to the server's type. */
export function withServerTypes(mappings: ColumnMapping[], fields: { name: string; field_type: string }[]): ColumnMapping[] {
  const types = new Map(fields.map((f) => [f.name, serverFieldType(f.field_type)]));
  return mappings.map((m) => {
    const held = m.role === "field" ? types.get(m.target.trim()) : undefined;
    return held ? { ...m, type: held, serverType: true } : m.serverType ? { ...m, serverType: false } : m;
  });
}

/** Why the mappings cannot be sent yet, as catalogue keys with their values; empty when they can. */
export function mappingProblems(mappings: ColumnMapping[], measurement: string): { key: string; params?: Record<string, string | number> }[] {
  const out: { key: string; params?: Record<string, string | number> }[] = [];
  if (!measurement.trim()) out.push({ key: "transfer.needMeasurement" });
  const used = mappings.filter((m) => m.role !== "skip");
  const times = used.filter((m) => m.role === "time").length;
  if (times === 0) out.push({ key: "transfer.needTime" });
  if (times > 1) out.push({ key: "transfer.oneTime" });
  if (!used.some((m) => m.role === "field")) out.push({ key: "transfer.needField" });
  const names = new Map<string, number>();
  for (const m of used) {
    if (m.role === "time") continue;
    if (!m.target.trim()) out.push({ key: "transfer.needName", params: { column: m.source } });
    names.set(m.target, (names.get(m.target) ?? 0) + 1);
  }
  for (const [name, n] of names) if (n > 1 && name.trim()) out.push({ key: "transfer.sameTarget", params: { name } });
  return out;
}

export interface FieldMappingRecord {
  source_field: string;
  target_field: string;
  field_type: "time" | "tag" | "field";
  data_type: FieldType | null;
  time_unit?: TimeUnit;
}

/** The mappings and rows the core takes: skipped columns left out of both (values go by position). */
export function importPieces(table: Table, mappings: ColumnMapping[]): { field_mappings: FieldMappingRecord[]; data: unknown[][] } {
  const keep = mappings.map((m, i) => (m.role === "skip" ? -1 : i)).filter((i) => i >= 0);
  const field_mappings = keep.map((i) => {
    const m = mappings[i];
    return {
      source_field: m.source,
      target_field: m.target.trim(),
      field_type: m.role as "time" | "tag" | "field",
      data_type: m.role === "field" ? m.type : null,
      time_unit: m.role === "time" ? m.unit : undefined,
    };
  });
  const data = table.rows.map((r) => keep.map((i) => cellForCore(r[i])));
  return { field_mappings, data };
}

// A number keeps its JSON form, one a JS number cannot hold goes as its text (the core reads
// numbers, times and integers from text alike); an object or array goes as its text.
function cellForCore(v: unknown): unknown {
  if (v === undefined) return null;
  if (v instanceof ExactNumber) return v.text;
  if (v !== null && typeof v === "object") return stringifyJson(v);
  return v;
}

/**
 * The cells that cannot be stored as their column's field type, named by row (from 1) and
 * column: a number beyond the double's range (1e400) in a float or integer field, a fraction in an
 * integer field. At most `limit` of them.
 */
export function valueProblems(table: Table, mappings: ColumnMapping[], limit = 5): { key: string; params: Record<string, string | number> }[] {
  const out: { key: string; params: Record<string, string | number> }[] = [];
  mappings.forEach((m, i) => {
    if (m.role !== "field" || (m.type !== "number" && m.type !== "integer")) return;
    for (let r = 0; r < table.rows.length && out.length < limit; r++) {
      const v = table.rows[r][i];
      const text = v instanceof ExactNumber ? v.text : typeof v === "number" ? String(v) : typeof v === "string" ? v.trim() : null;
      if (text === null || text === "" || !EPOCH.test(text)) continue;
      const n = Number(text);
      if (!Number.isFinite(n)) out.push({ key: "transfer.valueTooLarge", params: { row: r + 1, column: m.source, value: text } });
      else if (m.type === "integer" && !Number.isInteger(n)) out.push({ key: "transfer.valueNotInteger", params: { row: r + 1, column: m.source, value: text } });
    }
  });
  return out;
}

/** What one import call answers: rows written, rows left out, rows that took the time of the write. */
export interface ImportCounts {
  imported: number;
  failed: number;
  rows_at_import_time: number;
}

export interface ImportProgress {
  done: number;
  total: number;
  imported: number;
  failed: number;
  atImportTime: number;
  errors: string[];
  finished: boolean;
  stopped: boolean;
  /** Where a stopped import stopped: the first row of the file (from 1) not or not wholly written. */
  stoppedAt?: number;
}

// What an import that stopped part way wrote and where it stopped, as the core ends its answer
// ("；已导入 {} 行，停在第 {} 行") and as the page's catalogue words it in English.
const STOP_FORMS = [/\u5df2\u5bfc\u5165 (\d+) \u884c\uff0c\u505c\u5728\u7b2c (\d+) \u884c/, /(\d+) rows imported, stopped at row (\d+)/];

/**
 * The rows an import's answer says it wrote and the row it stopped at, and the reason without
 * that ending (the page counts the rows of the whole file itself); null for another answer.
 */
export function stopOfError(text: string): { written: number; at: number; reason: string } | null {
  for (const form of STOP_FORMS) {
    const m = form.exec(text);
    if (!m) continue;
    const end = m.index + m[0].length;
    // Only a closing "; ..." of a reason is taken off; a stop's own text stays whole.
    const before = text.slice(0, m.index);
    const reason = end === text.length && /[；;]\s*$/.test(before) ? before.replace(/[；;]\s*$/, "") : text;
    return { written: Number(m[1]), at: Number(m[2]), reason };
  }
  return null;
}

/**
 * Sends the rows part by part, reporting after each; `send` is told the number in the file of
 * the part's first row (from 1). A refused part ends the import unless errors are skipped, when
 * all of its rows count as failed and the next part goes on; what the core says it wrote of it
 * counts as imported, and the row it stopped at is where the import stopped. `stop` is asked
 * before each part.
 */
export async function importInParts(
  rows: unknown[][],
  partRows: number,
  send: (part: unknown[][], firstRow: number) => Promise<ImportCounts | null>,
  opts: {
    skipErrors: boolean;
    stop: () => boolean;
    progress: (p: ImportProgress) => void;
    describe: (e: unknown) => string;
    /** Told before each part goes out, with the rows it holds. */
    sending?: (p: ImportProgress, rows: number) => void;
  },
): Promise<ImportProgress> {
  const state: ImportProgress = { done: 0, total: rows.length, imported: 0, failed: 0, atImportTime: 0, errors: [], finished: false, stopped: false };
  opts.progress({ ...state });
  for (const part of chunks(rows, partRows)) {
    const firstRow = state.done + 1;
    if (opts.stop()) {
      state.stopped = true;
      state.stoppedAt = firstRow;
      break;
    }
    opts.sending?.({ ...state }, part.length);
    try {
      const r = await send(part, firstRow);
      state.imported += r?.imported ?? part.length;
      state.failed += r?.failed ?? 0;
      state.atImportTime += r?.rows_at_import_time ?? 0;
    } catch (e) {
      const text = opts.describe(e);
      const stop = stopOfError(text);
      state.errors.push(stop ? stop.reason : text);
      state.done += part.length;
      if (stop) state.imported += stop.written;
      if (!opts.skipErrors) {
        state.stopped = true;
        state.stoppedAt = stop?.at ?? firstRow;
        break;
      }
      state.failed += part.length - (stop?.written ?? 0);
      opts.progress({ ...state });
      continue;
    }
    state.done += part.length;
    opts.progress({ ...state });
  }
  state.finished = true;
  opts.progress({ ...state, errors: [...state.errors] });
  return state;
}

/** Rows cut into parts of at most `size`, for the progress of a long import. */
export function chunks<T>(rows: T[], size: number): T[][] {
  const n = Math.max(1, Math.floor(size));
  const out: T[][] = [];
  for (let i = 0; i < rows.length; i += n) out.push(rows.slice(i, i + n));
  return out;
}

/** The line (from 1) a core error names: the numbered line of the core's words, "line 3", or a failed batch's first row. */
export function lineOfError(text: string): number | null {
  const m = /\u7b2c\s*(\d+)\s*\u884c/.exec(text) ?? /\b(?:line|row)\s+(\d+)\b/i.exec(text) ?? /\u6570\u636e\u70b9\s*(\d+)/.exec(text);
  return m ? Number(m[1]) : null;
}

/**
 * A point typed in the point form: "k=v" pairs separated by commas; a quoted value stays text.
 * Inside the quotes only \" and \\ are escapes, as in line protocol: any other backslash is
 * part of the text (C:\Users, \d+).
 */
export function parsePairs(text: string): [string, string][] | null {
  const out: [string, string][] = [];
  const s = text.trim();
  if (!s) return out;
  let i = 0;
  while (i < s.length) {
    const eq = s.indexOf("=", i);
    if (eq < 0) return null;
    const key = s.slice(i, eq).trim();
    if (!key) return null;
    let j = eq + 1;
    let value = "";
    if (s[j] === '"') {
      j++;
      while (j < s.length && s[j] !== '"') {
        if (s[j] === "\\" && (s[j + 1] === '"' || s[j + 1] === "\\")) j++;
        value += s[j];
        j++;
      }
      if (s[j] !== '"') return null;
      j++;
      value = JSON.stringify(value);
    } else {
      const comma = s.indexOf(",", j);
      const end = comma < 0 ? s.length : comma;
      value = s.slice(j, end).trim();
      j = end;
    }
    out.push([key, value]);
    while (j < s.length && s[j] === " ") j++;
    if (j < s.length && s[j] !== ",") return null;
    i = j + 1;
  }
  return out;
}

/** A field value of the point form that cannot be stored: the catalogue key of why. */
export class PointValueError extends Error {
  constructor(readonly key: string, readonly value: string) {
    super(key);
  }
}

/**
 * A field value of the point form as the core takes it, of the type the person wrote, as line
 * protocol writes types: quoted text is text, true/false a boolean, digits with "i" (or digits
 * alone) an integer, a number with a point or an exponent a float, kept as its text so that 42.0
 * stays a float and every digit reaches the core. A number beyond the double's range is refused.
 */
export function fieldValue(raw: string): number | boolean | string | ExactNumber {
  if (raw.startsWith('"')) return JSON.parse(raw) as string;
  if (/^(true|false)$/i.test(raw)) return raw.toLowerCase() === "true";
  const integer = /^([+-]?\d+)i?$/.exec(raw);
  if (integer) {
    const digits = integer[1].replace(/^\+/, "");
    return Number.isSafeInteger(Number(digits)) ? Number(digits) : new ExactNumber(digits);
  }
  if (NUMBER.test(raw)) {
    if (!Number.isFinite(Number(raw))) throw new PointValueError("transfer.valueOutOfRange", raw);
    // A JSON number needs a digit before and after the point.
    const text = raw.replace(/^\+/, "").replace(/^(-?)\./, "$10.").replace(/\.(?=$|[eE])/, ".0");
    return new ExactNumber(/[.eE]/.test(text) ? text : text + ".0");
  }
  return raw;
}

/**
 * The time of the point form as the core reads it: RFC 3339 with its zone as typed (every digit
 * down to nanoseconds kept); a date or a date and time without a zone read as UTC, as the core
 * reads such times in files; digits as nanoseconds since 1970. Null for an empty text, undefined
 * for a text that is no time.
 */
export function pointTime(text: string): string | null | undefined {
  const s = text.trim();
  if (!s) return null;
  if (/^[+-]?\d+$/.test(s)) return timeShown(s, "ns");
  const m = /^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2})(:\d{2}(?:\.\d{1,9})?)?)?(Z|z|[+-]\d{2}:\d{2})?$/.exec(s);
  if (!m) return undefined;
  const iso = `${m[1]}T${m[2] ?? "00:00"}${m[3] ?? ":00"}${m[4] ? m[4].toUpperCase() : "Z"}`;
  return Number.isNaN(Date.parse(iso.replace(/\.\d+/, ""))) ? undefined : iso;
}
