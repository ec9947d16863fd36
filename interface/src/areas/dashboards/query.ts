// A widget's statement as it is run: the dashboard's variables and time range put in place of
// $name, ${name}, ${name:literal}, ${name:ident}, $timeFilter, $from, $to and $interval.

export interface RelativeTime {
  amount: number;
  unit: string;
}

export interface DashboardTimeRange {
  start: string;
  end: string;
  relative: RelativeTime | null;
}

/** The language a statement is written in; it decides how texts are quoted and time is filtered. */
export type Dialect = "influxql" | "sql" | "flux";

export type VariableValue = string | number | boolean | null | (string | number | boolean)[];

const UNIT_SECONDS: Record<string, number> = { s: 1, m: 60, h: 3600, d: 86400, w: 604800 };
export const RELATIVE_UNITS = ["m", "h", "d", "w"] as const;

/** A relative span as a duration literal ("15m", "7d"); an unknown unit counts as hours. */
export function durationText(r: RelativeTime): string {
  const unit = r.unit in UNIT_SECONDS ? r.unit : "h";
  return `${Math.max(1, Math.floor(r.amount) || 1)}${unit}`;
}

export function relativeRange(amount: number, unit: string): DashboardTimeRange {
  const d = durationText({ amount, unit });
  return { start: `now() - ${d}`, end: "now()", relative: { amount: Math.max(1, Math.floor(amount) || 1), unit: d.replace(/^\d+/, "") } };
}

/** Seconds the range spans, or null when an end is no readable time. */
export function spanSeconds(r: DashboardTimeRange): number | null {
  if (r.relative) return Math.max(1, Math.floor(r.relative.amount) || 1) * (UNIT_SECONDS[r.relative.unit] ?? 3600);
  const a = Date.parse(r.start), b = Date.parse(r.end);
  if (Number.isNaN(a) || Number.isNaN(b) || b < a) return null;
  return Math.max(1, Math.round((b - a) / 1000));
}

/** A GROUP BY step giving about `points` points over the range, rounded to a plain duration. */
export function intervalFor(r: DashboardTimeRange, points = 100): string {
  const span = spanSeconds(r) ?? 3600;
  const steps = [1, 5, 10, 30, 60, 300, 600, 1800, 3600, 10800, 21600, 43200, 86400, 604800];
  const want = span / points;
  const s = steps.find((x) => x >= want) ?? steps[steps.length - 1];
  if (s % 604800 === 0) return `${s / 604800}w`;
  if (s % 86400 === 0) return `${s / 86400}d`;
  if (s % 3600 === 0) return `${s / 3600}h`;
  if (s % 60 === 0) return `${s / 60}m`;
  return `${s}s`;
}

/** A text literal of the dialect. */
export function literal(v: string, dialect: Dialect): string {
  if (dialect === "sql") return "'" + v.replace(/'/g, "''") + "'";
  if (dialect === "flux") return '"' + v.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
  return "'" + v.replace(/\\/g, "\\\\").replace(/'/g, "\\'") + "'";
}

/** A quoted identifier of the dialect (Flux has none: a text literal). */
export function identifier(v: string, dialect: Dialect): string {
  if (dialect === "flux") return literal(v, dialect);
  if (dialect === "sql") return '"' + v.replace(/"/g, '""') + '"';
  return '"' + v.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

function bound(text: string, dialect: Dialect): string {
  // now() arithmetic stays as it is; a date is a literal (Flux takes it bare).
  if (/^now\(\)/.test(text.trim())) return text.trim();
  return dialect === "flux" ? text.trim() : literal(text.trim(), dialect);
}

/** The statement's time condition for the range. */
export function timeFilter(r: DashboardTimeRange, dialect: Dialect): string {
  if (r.relative) {
    const d = durationText(r.relative);
    if (dialect === "flux") return `range(start: -${d})`;
    if (dialect === "sql") return `time >= now() - INTERVAL '${(spanSeconds(r) ?? 3600)} seconds' AND time <= now()`;
    return `time > now() - ${d}`;
  }
  if (dialect === "flux") return `range(start: ${bound(r.start, dialect)}, stop: ${bound(r.end, dialect)})`;
  return `time >= ${bound(r.start, dialect)} AND time <= ${bound(r.end, dialect)}`;
}

function valueText(v: VariableValue, format: string, dialect: Dialect): string {
  const one = (x: string | number | boolean | null) => {
    const s = x === null ? "" : String(x);
    if (format === "literal") return literal(s, dialect);
    if (format === "ident") return identifier(s, dialect);
    return s;
  };
  if (Array.isArray(v)) return v.map(one).join(format === "raw" ? "," : ", ");
  return one(v);
}

/**
 * The statement with every known variable put in its place. `$name` and `${name}` insert the
 * value as it is; `${name:literal}` and `${name:ident}` quote it for the dialect, so that a
 * value cannot change the statement around it. Unknown names stay as they were written.
 */
export function substitute(query: string, values: Record<string, VariableValue>, range: DashboardTimeRange, dialect: Dialect): string {
  const builtins: Record<string, string> = {
    timeFilter: timeFilter(range, dialect),
    from: range.relative ? (dialect === "flux" ? `-${durationText(range.relative)}` : `now() - ${durationText(range.relative)}`) : bound(range.start, dialect),
    to: range.relative ? "now()" : bound(range.end, dialect),
    interval: intervalFor(range),
  };
  return query.replace(/\$\{(\w+)(?::(raw|literal|ident))?\}|\$(\w+)/g, (whole, braced: string | undefined, format: string | undefined, bare: string | undefined) => {
    const name = (braced ?? bare)!;
    if (Object.prototype.hasOwnProperty.call(values, name)) return valueText(values[name], format ?? "raw", dialect);
    if (Object.prototype.hasOwnProperty.call(builtins, name) && !format) return builtins[name];
    return whole;
  });
}

/** The dialect of a connection: its default language, else what its kind speaks. */
export function dialectOf(dbType: string | undefined, language: string | null | undefined, version: string | null | undefined): Dialect {
  const l = (language ?? "").toLowerCase();
  if (l === "flux") return "flux";
  if (l === "sql") return "sql";
  if (l === "influxql") return "influxql";
  if (dbType === "iotdb") return "sql";
  if (version && /^(3|v3)/i.test(version)) return "sql";
  if (version && /^(2|v2)/i.test(version)) return "flux";
  return "influxql";
}

/** A widget's data source: the connection and the database, kept together in its `database` field. */
export function splitSource(database: string): { connectionId: string; database: string | null } {
  const i = database.indexOf("/");
  if (i < 0) return { connectionId: "", database: database || null };
  const db = database.slice(i + 1);
  return { connectionId: database.slice(0, i), database: db === "" ? null : db };
}

export function joinSource(connectionId: string, database: string | null): string {
  return connectionId + "/" + (database ?? "");
}
