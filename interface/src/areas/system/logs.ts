// The backend log read as records: "<time> <LEVEL> <target>: <file>:<line>: <message>", where a
// message of several lines continues on lines of its own; lines before the first record (the
// session banner) are records without a level.

export const LEVELS = ["ERROR", "WARN", "INFO", "DEBUG", "TRACE"] as const;
export type Level = (typeof LEVELS)[number];

export interface LogRecord {
  /** Position in the file, for keys and for telling new records from old ones. */
  n: number;
  time: string;
  level: Level | null;
  target: string;
  /** file:line of the code that wrote the record. */
  source: string;
  text: string;
}

const HEAD = /^(\d{4}-\d\d-\d\d\S*)\s+(ERROR|WARN|INFO|DEBUG|TRACE)\s+([^:\s]+(?:::[^:\s]+)*):\s(?:(\S+?:\d+):\s)?(.*)$/;

export function parseLog(text: string): LogRecord[] {
  const out: LogRecord[] = [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  for (const line of lines) {
    const m = HEAD.exec(line);
    if (m) {
      out.push({ n: out.length, time: m[1], level: m[2] as Level, target: m[3], source: m[4] ?? "", text: m[5] });
      continue;
    }
    const last = out[out.length - 1];
    if (last && last.level) last.text += "\n" + line;
    else if (line.trim() !== "") out.push({ n: out.length, time: "", level: null, target: "", source: "", text: line });
  }
  return out;
}

export interface LogFilter {
  /** The least severe level shown; null shows every record. */
  level: Level | null;
  text: string;
}

/** Records at `level` or more severe whose time, target or text holds `text` (any case). */
export function filterLog(records: LogRecord[], f: LogFilter): LogRecord[] {
  const max = f.level ? LEVELS.indexOf(f.level) : LEVELS.length;
  const needle = f.text.trim().toLowerCase();
  return records.filter((r) => {
    if (f.level && (!r.level || LEVELS.indexOf(r.level) > max)) return false;
    if (!needle) return true;
    return (r.text + " " + r.target + " " + r.time).toLowerCase().includes(needle);
  });
}

/** A file size for people: bytes, KiB, MiB or GiB. */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) (v /= 1024), i++;
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}
