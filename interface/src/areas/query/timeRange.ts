// A query tab's time range, written into the statement as its language needs: InfluxQL gets
// `time >= … AND time <= …` in its WHERE, SQL `time BETWEEN … AND …`, Flux a `range()` after
// each `from()`. Only the text outside quotes, comments and parentheses is looked at, so a
// "where" in a string or a subquery's own WHERE is left as it is.

import { signal, type Signal } from "@preact/signals";
import { setParams, tabs, type Tab } from "../../stores/tabs";

export const QUICK_RANGES = ["5m", "15m", "1h", "6h", "24h", "7d", "30d"] as const;
export type QuickRange = (typeof QUICK_RANGES)[number];

/** A custom range's ends are the fields' texts, dates and times in UTC. */
export type TimeRange = { kind: "quick"; last: QuickRange } | { kind: "custom"; from: string; to: string };

export type RangeLanguage = "InfluxQL" | "Flux" | "SQL" | "IoTDB";

/** A custom range that cannot be written: a time that does not parse, or an end before the start. */
export class TimeRangeError extends Error {
  readonly reason: "badTime" | "endBeforeStart";
  constructor(reason: "badTime" | "endBeforeStart") {
    super(reason);
    this.name = "TimeRangeError";
    this.reason = reason;
  }
}

const SQL_INTERVAL: Record<QuickRange, string> = {
  "5m": "5 minutes",
  "15m": "15 minutes",
  "1h": "1 hour",
  "6h": "6 hours",
  "24h": "24 hours",
  "7d": "7 days",
  "30d": "30 days",
};

/** A date and time without a zone, as a datetime-local field holds it. */
const WALL_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?$/;

/**
 * A time as RFC 3339 in UTC. A date and time without a zone is read in UTC, the zone the grid
 * shows times in (never the computer's own). Whatever was typed, only the parsed instant reaches
 * the statement, so the text of the field can never change what the statement does.
 */
export function rfc3339(value: string): string {
  const ms = Date.parse(WALL_TIME.test(value) ? value + "Z" : value);
  if (!Number.isFinite(ms)) throw new TimeRangeError("badTime");
  return new Date(ms).toISOString().replace(/\.000Z$/, "Z");
}

/** An RFC 3339 instant as IoTDB's date-and-time literal ("2023-11-13T00:00:00.000+00:00"). */
function iotdbTime(instant: string): string {
  return new Date(Date.parse(instant)).toISOString().replace(/Z$/, "+00:00");
}

function bounds(range: Extract<TimeRange, { kind: "custom" }>): [string, string] {
  const from = rfc3339(range.from);
  const to = rfc3339(range.to);
  if (Date.parse(to) < Date.parse(from)) throw new TimeRangeError("endBeforeStart");
  return [from, to];
}

/** The condition (InfluxQL, SQL) or the range() arguments (Flux) of a range. */
export function rangeText(language: RangeLanguage, range: TimeRange): string {
  if (range.kind === "quick") {
    if (language === "Flux") return `start: -${range.last}, stop: now()`;
    if (language === "SQL") return `time BETWEEN now() - INTERVAL '${SQL_INTERVAL[range.last]}' AND now()`;
    // InfluxQL and IoTDB read the same durations (m minutes, d days).
    return `time >= now() - ${range.last} AND time <= now()`;
  }
  const [from, to] = bounds(range);
  if (language === "Flux") return `start: ${from}, stop: ${to}`;
  if (language === "SQL") return `time BETWEEN TIMESTAMP '${from}' AND TIMESTAMP '${to}'`;
  // IoTDB takes a date and time as it stands, with milliseconds and its offset.
  if (language === "IoTDB") return `time >= ${iotdbTime(from)} AND time <= ${iotdbTime(to)}`;
  return `time >= '${from}' AND time <= '${to}'`;
}

interface Token {
  kind: "word" | "quoted" | "comment" | "space" | "punct";
  start: number;
  end: number;
  /** Parentheses open around the token (a parenthesis counts at its own pair's level). */
  depth: number;
}

/**
 * The text as tokens. InfluxQL strings and identifiers take backslash escapes and a `/` after
 * `=~`, `!~`, FROM or a comma opens a regular expression; SQL quotes double themselves; Flux has only
 * double-quoted strings and `//` comments.
 */
function tokens(text: string, language: RangeLanguage): Token[] {
  const out: Token[] = [];
  let depth = 0;
  let i = 0;
  let lastSignificant = "";
  const push = (kind: Token["kind"], start: number, end: number, d = depth) => {
    out.push({ kind, start, end, depth: d });
    if (kind !== "space" && kind !== "comment") lastSignificant = text.slice(start, end);
  };
  const closeQuote = (from: number, quote: string, backslash: boolean): number => {
    let j = from + 1;
    while (j < text.length) {
      if (backslash && text[j] === "\\") j += 2;
      else if (text[j] === quote) return j + 1;
      else j++;
    }
    return text.length;
  };
  while (i < text.length) {
    const ch = text[i];
    const next = text[i + 1];
    if (/\s/.test(ch)) {
      let j = i + 1;
      while (j < text.length && /\s/.test(text[j])) j++;
      push("space", i, j);
      i = j;
    } else if ((language !== "Flux" && ch === "-" && next === "-") || (language === "Flux" && ch === "/" && next === "/")) {
      const nl = text.indexOf("\n", i);
      const j = nl < 0 ? text.length : nl;
      push("comment", i, j);
      i = j;
    } else if (language !== "Flux" && ch === "/" && next === "*") {
      const close = text.indexOf("*/", i + 2);
      const j = close < 0 ? text.length : close + 2;
      push("comment", i, j);
      i = j;
    } else if (ch === '"' || (language !== "Flux" && (ch === "'" || ch === "`"))) {
      const j = closeQuote(i, ch, language !== "SQL");
      push("quoted", i, j);
      i = j;
    } else if (language === "InfluxQL" && ch === "/" && ["=~", "!~", ",", "FROM"].includes(lastSignificant.toUpperCase())) {
      const j = closeQuote(i, "/", true);
      push("quoted", i, j);
      i = j;
    } else if (/[A-Za-z0-9_]/.test(ch)) {
      let j = i + 1;
      while (j < text.length && /[A-Za-z0-9_.]/.test(text[j]) && !(text[j] === "." && !/[0-9]/.test(text[j + 1] ?? ""))) j++;
      push("word", i, j);
      i = j;
    } else if (ch === "(") {
      push("punct", i, i + 1);
      depth++;
      i++;
    } else if (ch === ")") {
      depth = Math.max(0, depth - 1);
      push("punct", i, i + 1);
      i++;
    } else {
      const two = ch + (next ?? "");
      const len = two === "|>" || two === "=~" || two === "!~" ? 2 : 1;
      push("punct", i, i + len);
      i += len;
    }
  }
  return out;
}

const significant = (t: Token) => t.kind !== "space" && t.kind !== "comment";

/** Words that end a SELECT's WHERE (or, without one, its FROM) at the outer level. */
const AFTER_WHERE = new Set(["GROUP", "ORDER", "LIMIT", "OFFSET", "SLIMIT", "SOFFSET", "FILL", "TZ", "HAVING", "WINDOW", "UNION", "INTERSECT", "EXCEPT", "ALIGN"]);

interface Edit {
  start: number;
  end: number;
  text: string;
}

function applyEdits(text: string, edits: Edit[]): string {
  let out = text;
  for (const e of [...edits].sort((a, b) => b.start - a.start)) out = out.slice(0, e.start) + e.text + out.slice(e.end);
  return out;
}

/** The edit that puts `condition` into one SELECT (its tokens, outer level only matter). */
function selectEdit(text: string, list: Token[], condition: string): Edit | null {
  const word = (t: Token) => (t.kind === "word" && t.depth === 0 ? text.slice(t.start, t.end).toUpperCase() : "");
  const first = list.find(significant);
  if (!first || word(first) !== "SELECT") return null;
  const from = list.findIndex((t) => word(t) === "FROM");
  if (from < 0) return null;
  let where = -1;
  let stop = list.length;
  for (let i = from + 1; i < list.length; i++) {
    const w = word(list[i]);
    if (w === "WHERE" && where < 0) where = i;
    else if (AFTER_WHERE.has(w)) {
      stop = i;
      break;
    }
  }
  // The last token that is not space or comment before the following clause.
  let last = stop - 1;
  while (last > from && !significant(list[last])) last--;
  const end = list[last].end;
  if (where < 0) return { start: end, end, text: " WHERE " + condition };
  const cond = list.slice(where + 1, last + 1);
  if (!cond.some(significant)) return { start: end, end, text: " " + condition };
  const condStart = cond.find(significant)!.start;
  const body = text.slice(condStart, end);
  const hasOr = cond.some((t) => word(t) === "OR");
  return { start: condStart, end, text: (hasOr ? "(" + body + ")" : body) + " AND " + condition };
}

function whereLanguages(text: string, language: "InfluxQL" | "SQL", condition: string): string {
  const all = tokens(text, language);
  const edits: Edit[] = [];
  let begin = 0;
  for (let i = 0; i <= all.length; i++) {
    if (i === all.length || (all[i].kind === "punct" && all[i].depth === 0 && text[all[i].start] === ";")) {
      const e = selectEdit(text, all.slice(begin, i), condition);
      if (e) edits.push(e);
      begin = i + 1;
    }
  }
  return applyEdits(text, edits);
}

function flux(text: string, args: string): string {
  const all = tokens(text, "Flux");
  const edits: Edit[] = [];
  const nextSignificant = (i: number) => {
    let j = i;
    while (j < all.length && !significant(all[j])) j++;
    return j;
  };
  const closing = (open: number) => {
    for (let j = open + 1; j < all.length; j++) if (all[j].depth === all[open].depth && text[all[j].start] === ")") return j;
    return -1;
  };
  const is = (i: number, s: string) => i < all.length && text.slice(all[i].start, all[i].end) === s;
  for (let i = 0; i < all.length; i++) {
    if (!is(i, "from")) continue;
    let before = i - 1;
    while (before >= 0 && !significant(all[before])) before--;
    if (before >= 0 && is(before, ".")) continue; // a package's own from() (sql.from, csv.from)
    const open = nextSignificant(i + 1);
    if (!is(open, "(")) continue;
    const close = closing(open);
    if (close < 0) continue;
    const pipe = nextSignificant(close + 1);
    if (is(pipe, "|>")) {
      const name = nextSignificant(pipe + 1);
      const rangeOpen = nextSignificant(name + 1);
      if (is(name, "range") && is(rangeOpen, "(")) {
        const rangeClose = closing(rangeOpen);
        if (rangeClose >= 0) {
          edits.push({ start: all[rangeOpen].start, end: all[rangeClose].end, text: "(" + args + ")" });
          i = rangeClose;
          continue;
        }
      }
    }
    edits.push({ start: all[close].end, end: all[close].end, text: "\n  |> range(" + args + ")" });
    i = close;
  }
  return applyEdits(text, edits);
}

/**
 * The language the core runs a statement of an InfluxDB connection in, so the range is written
 * in the same one: Flux when the text reads as Flux (`from(`, `range(`, `|>`), else the
 * connection's language, where SQL gives way to InfluxQL for `GROUP BY time` and `fill(`.
 */
export function statementLanguage(text: string, connectionLanguage: string): string {
  if (connectionLanguage !== "InfluxQL" && connectionLanguage !== "SQL" && connectionLanguage !== "Flux") return connectionLanguage;
  const upper = text.trim().toUpperCase();
  if (upper.includes("FROM(") || upper.includes("RANGE(") || upper.includes("|>")) return "Flux";
  if (connectionLanguage === "SQL" && (upper.includes("GROUP BY TIME") || upper.includes("FILL("))) return "InfluxQL";
  return connectionLanguage === "Flux" ? "InfluxQL" : connectionLanguage;
}

/** The statement as it runs with `range`; without one, or for a language without time, as it is. */
export function applyTimeRange(text: string, language: string, range: TimeRange | null): string {
  // An IoTDB connection's statements come as its kind ("iotdb").
  const lang = language === "iotdb" ? "IoTDB" : language;
  if (!range || (lang !== "InfluxQL" && lang !== "Flux" && lang !== "SQL" && lang !== "IoTDB")) return text;
  const r = rangeText(lang, range);
  // IoTDB quotes as SQL does, with `back quotes` for names.
  return lang === "Flux" ? flux(text, r) : whereLanguages(text, lang === "IoTDB" ? "SQL" : lang, r);
}

const chosen = new Map<string, Signal<TimeRange | null>>();

/** An instant as a datetime-local field shows it, in UTC (the grid's zone), to the second. */
export function utcFieldText(ms: number): string {
  return new Date(ms).toISOString().slice(0, 19);
}

/**
 * The time range chosen on a tab (none: statements run as typed). It is kept with the tab
 * (`chooseRange`), so that a reload or the next start finds it as it was chosen.
 */
export function rangeOf(tabId: string): Signal<TimeRange | null> {
  let r = chosen.get(tabId);
  if (!r) chosen.set(tabId, (r = signal(keptRange(tabs.value.find((t) => t.id === tabId)?.params.value.timeRange))));
  return r;
}

/** Chooses the tab's range and keeps it with the tab. */
export function chooseRange(tab: Tab, range: TimeRange | null): void {
  rangeOf(tab.id).value = range;
  const { timeRange: _gone, ...rest } = tab.params.value;
  setParams(tab, range ? { ...rest, timeRange: range } : rest, true);
}

/** A kept range as a range, or none when it is not one (an older or a damaged record). */
export function keptRange(v: unknown): TimeRange | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (r.kind === "quick" && QUICK_RANGES.includes(r.last as QuickRange)) return { kind: "quick", last: r.last as QuickRange };
  if (r.kind === "custom" && typeof r.from === "string" && typeof r.to === "string") return { kind: "custom", from: r.from, to: r.to };
  return null;
}
