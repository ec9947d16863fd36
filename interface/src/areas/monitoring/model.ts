// How a performance figure is shown: measured, not available (the core names it in an
// `unavailable` list, with the reason why), an estimate, or nothing at all; and in which unit.
import { ExactNumber, stringifyJson } from "../../core/json";
import { localeNumberText, plotNumber } from "../../stores/results";
import type { Json, JsonRecord } from "./api";

/** The `unavailable` list of a record, with the path of the record it belongs to. */
export interface Frame {
  base: string[];
  names: string[];
}

/** The frame a record adds for the figures below it (none when it lists nothing). */
export function frameOf(record: JsonRecord, base: string[]): Frame | null {
  const u = record.unavailable;
  if (!Array.isArray(u)) return null;
  return { base, names: u.filter((x): x is string => typeof x === "string") };
}

/**
 * The unavailable entry that covers the figure at `path` (keys from the answer's root, array
 * positions left out), or null. An entry names a figure relative to its record and covers what
 * lies below it: "disk" covers "disk.readIops".
 */
export function unavailableEntry(frames: Frame[], path: string[]): string | null {
  for (let i = frames.length - 1; i >= 0; i--) {
    const f = frames[i];
    if (f.base.length > path.length || f.base.some((k, j) => path[j] !== k)) continue;
    const rel = path.slice(f.base.length).join(".");
    const hit = f.names.find((n) => rel === n || rel.startsWith(n + "."));
    if (hit) return hit;
  }
  return null;
}

/** Figures the core computes from rough rules rather than measures. */
const ESTIMATES = new Set(["estimatedSavings", "estimated_improvement", "seriesCount", "metrics.network"]);

export function isEstimate(path: string[]): boolean {
  const last = path[path.length - 1] ?? "";
  return ESTIMATES.has(last) || ESTIMATES.has(path.slice(-2).join("."));
}

export type Unit = "bytes" | "percent" | "fraction" | "ms" | "seconds" | "rate" | "time" | "plain";

const UNITS: Record<string, Unit> = {};
const put = (unit: Unit, keys: string) => keys.split(" ").forEach((k) => (UNITS[k] = unit));
put("bytes", "size totalSize databaseSize estimatedSavings total used available free bytes_in bytes_out bytesIn bytesOut readBytes writeBytes");
put("percent", "percentage usage cpu_usage memory_usage avgUtilization maxUtilization estimated_improvement systemLoad errorRate");
put("fraction", "error_rate");
put("ms", "response_time average_execution_time slow_query_threshold execution_time avgQueryTime averageQueryTime avgWaitTime maxWaitTime avgConnectionTime maxConnectionTime duration avgDuration maxDuration minDuration latency connectionLatency");
put("seconds", "uptime");
put("rate", "queries_per_second peak_qps throughput");
put("time", "timestamp detected_at last_check lastExecuted oldestPoint newestPoint start end");

/** The unit of a figure from its key; the gauges of a report's `metrics` are percentages. */
export function unitOf(path: string[]): Unit {
  const key = path[path.length - 1] ?? "";
  if (path[path.length - 2] === "metrics") return "percent";
  return UNITS[key] ?? "plain";
}

// The members whose value is one of the core's own words for a state, a level or a kind
// ("healthy", "high", "cpu"), which the page shows in its language; any other text is the
// server's or the core's sentence and stays as it is. A lock wait's table is always a name of
// the core's own ("connection", "system_resources"): the servers keep no lock waits to read.
const WORD_MEMBERS = new Set(["status", "severity", "priority", "type", "category", "locks/table", "mostBlockedTable"]);

/** The catalogue key of a figure's value that is one of the core's words, or null. */
export function wordKey(path: string[], v: Json): string | null {
  const member = path[path.length - 1] ?? "";
  const known = WORD_MEMBERS.has(member) || WORD_MEMBERS.has(path.slice(-2).join("/"));
  return typeof v === "string" && known && /^[a-z_]+$/.test(v) ? "monitoring.word." + v : null;
}

export function formatBytes(n: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = Math.abs(n), u = 0;
  while (v >= 1024 && u < units.length - 1) (v /= 1024), u++;
  return `${n < 0 ? "-" : ""}${u === 0 ? v : v.toFixed(v >= 100 ? 0 : v >= 10 ? 1 : 2)} ${units[u]}`;
}

/** The text of a measured figure in its unit. */
export function formatFigure(v: Json, unit: Unit, lang: string): string {
  if (v === null) return "";
  if (typeof v === "boolean") return String(v);
  // A plain figure (a count, a server's value) keeps every digit; one in a unit is rounded to it.
  if (v instanceof ExactNumber) return unit === "plain" ? localeNumberText(v, lang) : formatFigure(v.toNumber(), unit, lang);
  if (typeof v === "number") {
    const num = (x: number, d = 2) => x.toLocaleString(lang, { maximumFractionDigits: d });
    switch (unit) {
      case "bytes": return formatBytes(v);
      case "percent": return `${num(v, 1)} %`;
      case "fraction": return `${num(v * 100, 2)} %`;
      case "seconds": return `${num(v, 0)} s`;
      case "ms": return `${num(v, 1)} ms`;
      case "rate": return `${num(v, 3)}/s`;
      case "time": return new Date(v).toLocaleString(lang);
      // A count keeps every digit (toLocaleString rounds past 2^53 and groups by its own rule).
      default: return Number.isInteger(v) ? localeNumberText(v, lang) : num(v, 3);
    }
  }
  if (typeof v === "string") {
    // An instant the core writes in RFC 3339 (a reading's time, with nanoseconds and a zone) is
    // shown in the page's locale, whatever its key.
    const instant = /^\d{4}-\d\d-\d\dT\d\d:\d\d(?::\d\d(\.\d+)?)?(?:Z|[+-]\d\d:?\d\d)$/i.exec(v);
    if (instant || (unit === "time" && /^\d{4}-\d\d-\d\dT/.test(v))) {
      const d = new Date(v);
      if (Number.isNaN(d.getTime())) return v;
      const withFraction: Intl.DateTimeFormatOptions = { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "2-digit", second: "2-digit", fractionalSecondDigits: 3 };
      return d.toLocaleString(lang, instant?.[1] ? withFraction : undefined);
    }
    return v;
  }
  return stringifyJson(v);
}

/** The key of the catalogue's reason for an unavailable figure: its full entry, else its last part. */
export function reasonKeys(entry: string): string[] {
  const last = entry.split(".").pop() ?? entry;
  return [entry, last];
}

/** Points of a chart from [{timestamp, <field>}] rows, oldest first; null values stay gaps. */
export function pointsOf(rows: Json, field: string): { times: Float64Array; values: (number | null)[] } {
  const list = Array.isArray(rows) ? (rows.filter((r) => r && typeof r === "object" && !Array.isArray(r)) as JsonRecord[]) : [];
  const items = list
    .map((r) => ({ t: typeof r.timestamp === "string" ? Date.parse(r.timestamp) / 1000 : NaN, v: plotNumber(r[field]) }))
    .filter((x) => !Number.isNaN(x.t))
    .sort((a, b) => a.t - b.t);
  return { times: Float64Array.from(items.map((x) => x.t)), values: items.map((x) => x.v) };
}
