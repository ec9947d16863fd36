// The small reckonings of the administration forms.

/** Seconds of a retention typed as an amount of hours or days: null for none (keep forever), undefined when unreadable. */
export function retentionSeconds(amount: string, unit: string): number | null | undefined {
  const s = amount.trim();
  if (!s || s === "0") return null;
  if (!/^\d+(\.\d+)?$/.test(s)) return undefined;
  const seconds = Math.round(Number(s) * (unit === "days" ? 86400 : 3600));
  return seconds > 0 ? seconds : undefined;
}

/** A retention in seconds as days, hours, minutes and seconds ("7d", "1d 12h"); `forever` for none. */
export function retentionText(seconds: number | null | undefined, forever: string): string {
  if (!seconds) return forever;
  const parts: string[] = [];
  let rest = seconds;
  for (const [unit, size] of [["d", 86400], ["h", 3600], ["m", 60], ["s", 1]] as const) {
    const n = Math.floor(rest / size);
    if (n > 0) parts.push(n + unit);
    rest -= n * size;
  }
  return parts.join(" ");
}

/** The full path of a timeseries the core lists by its name below a device. */
export function seriesPath(device: string, name: string): string {
  return name.startsWith("root.") ? name : device + "." + name;
}

/** "s1=1.5, s2=true" to the measurement names and value texts of an insert; null when a pair has no name. */
export function insertPairs(text: string): { measurements: string[]; values: string[] } | null {
  const measurements: string[] = [];
  const values: string[] = [];
  for (const part of text.split(",")) {
    if (!part.trim()) continue;
    const eq = part.indexOf("=");
    if (eq <= 0 || !part.slice(0, eq).trim()) return null;
    measurements.push(part.slice(0, eq).trim());
    values.push(part.slice(eq + 1).trim());
  }
  return measurements.length ? { measurements, values } : null;
}

export const IOTDB_TYPES = ["BOOLEAN", "INT32", "INT64", "FLOAT", "DOUBLE", "TEXT"];
export const IOTDB_ENCODINGS = ["PLAIN", "RLE", "TS_2DIFF", "GORILLA", "DICTIONARY", "ZIGZAG", "CHIMP", "SPRINTZ", "RLBE"];
export const IOTDB_COMPRESSIONS = ["UNCOMPRESSED", "SNAPPY", "LZ4", "GZIP", "ZSTD", "LZMA2"];

/** Encodings IoTDB takes for a data type: text only plain or dictionary, booleans plain or RLE. */
export function encodingsFor(type: string): string[] {
  if (type === "TEXT") return ["PLAIN", "DICTIONARY"];
  if (type === "BOOLEAN") return ["PLAIN", "RLE"];
  if (type === "INT32" || type === "INT64") return ["PLAIN", "RLE", "TS_2DIFF", "GORILLA", "ZIGZAG", "CHIMP", "SPRINTZ", "RLBE"];
  return ["PLAIN", "RLE", "TS_2DIFF", "GORILLA", "CHIMP", "SPRINTZ", "RLBE"];
}

/** The rows of every series of a result's first statement, each as its columns' values by name. */
export function resultRecords(result: { results?: { series?: { columns: string[]; values?: unknown[][] | null }[] | null }[] | null } | null | undefined): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  for (const s of result?.results?.[0]?.series ?? []) {
    for (const row of s.values ?? []) out.push(Object.fromEntries(s.columns.map((c, i) => [c, row[i] ?? null])));
  }
  return out;
}

/**
 * The database of an IoTDB device known only by its path: the storage group the tree names, or
 * the path without its last level.
 */
export function deviceDatabase(devicePath: string, known: string | null): string {
  if (known) return known;
  const cut = devicePath.lastIndexOf(".");
  return cut > 0 ? devicePath.slice(0, cut) : devicePath;
}

/** A device's path below its storage group, as the core's listings take it (it joins the two). */
export function deviceBelow(database: string, devicePath: string): string {
  return devicePath.startsWith(database + ".") ? devicePath.slice(database.length + 1) : devicePath;
}
