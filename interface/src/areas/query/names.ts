// Completion of names in the editor: where in the statement the cursor stands decides which
// names fit (databases, retention policies, measurements or tables, fields, tags, tag values,
// buckets, IoTDB path levels); the names themselves come from the data-source tree's answers,
// listed once per connection and kept with the tree.
import type { ConnectionConfig, TreeNode } from "../../core/types";
import { children, loadChildren, nodeKey } from "../../stores/tree";
import { queryApi } from "./api";

export type Dialect = "InfluxQL" | "SQL" | "Flux" | "IoTDB";

export type NameKind = "database" | "retention_policy" | "measurement" | "column" | "tag" | "field" | "tag_value" | "path";

/** What fits at the cursor, and what the statement says around it. */
export interface Place {
  kind: NameKind;
  /** The part of the name already typed (replaced by the chosen name). */
  prefix: string;
  /** The cursor is inside a quoted name or literal: the name goes in without quotes. */
  quoted: boolean;
  database: string | null;
  retentionPolicy: string | null;
  measurement: string | null;
  tag: string | null;
  /** IoTDB: the levels typed before the one being completed ("root", "sg"). */
  levels: string[];
  /** IoTDB: a place where the time column fits beside the device's measurements (WHERE ti…). */
  time?: boolean;
}

const IDENT = String.raw`(?:"(?:[^"\\]|\\.)*"|[A-Za-z_][\w-]*)`;

function unquote(s: string): string {
  return s.startsWith('"') && s.endsWith('"') && s.length >= 2 ? s.slice(1, -1).replace(/\\(.)/g, "$1") : s;
}

/** The statement the cursor is in: from the last `;` outside quotes up to the next one. */
function statementAround(doc: string, pos: number): { text: string; at: number } {
  let start = 0;
  let quote = "";
  for (let i = 0; i < pos; i++) {
    const ch = doc[i];
    if (quote) {
      if (ch === "\\") i++;
      else if (ch === quote) quote = "";
    } else if (ch === "'" || ch === '"') quote = ch;
    else if (ch === ";") start = i + 1;
  }
  let end = doc.length;
  quote = "";
  for (let i = start; i < doc.length; i++) {
    const ch = doc[i];
    if (quote) {
      if (ch === "\\") i++;
      else if (ch === quote) quote = "";
    } else if (ch === "'" || ch === '"') quote = ch;
    else if (ch === ";" && i >= pos) {
      end = i;
      break;
    }
  }
  return { text: doc.slice(start, end), at: pos - start };
}

/** The text before the cursor with quoted parts blanked, and the quote open at the cursor. */
function blankQuotes(text: string): { plain: string; open: "" | "'" | '"'; openAt: number } {
  let out = "";
  let open: "" | "'" | '"' = "";
  let openAt = -1;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (open) {
      if (ch === "\\" && i + 1 < text.length) {
        out += "  ";
        i++;
        continue;
      }
      if (ch === open) {
        open = "";
        out += ch;
      } else out += " ";
    } else {
      if (ch === "'" || ch === '"') {
        open = ch;
        openAt = i;
      }
      out += ch;
    }
  }
  return { plain: out, open, openAt };
}

function empty(kind: NameKind, prefix: string, quoted: boolean): Place {
  return { kind, prefix, quoted, database: null, retentionPolicy: null, measurement: null, tag: null, levels: [] };
}

/** The source named after FROM: database, retention policy and measurement (or table). */
function fromTarget(statement: string, dialect: Dialect): { database: string | null; retentionPolicy: string | null; measurement: string | null } {
  const m = new RegExp(String.raw`\bFROM\s+(${IDENT}(?:\.(?:${IDENT})?)*)`, "i").exec(statement);
  const none = { database: null, retentionPolicy: null, measurement: null };
  if (!m) return none;
  const parts = m[1].match(new RegExp(String.raw`${IDENT}|\.(?=\.)`, "g"))?.map((p) => (p === "." ? "" : unquote(p))) ?? [];
  if (dialect === "IoTDB") return { ...none, measurement: m[1] };
  if (dialect === "SQL") return { ...none, measurement: parts[parts.length - 1] ?? null };
  if (parts.length >= 3) return { database: parts[0] || null, retentionPolicy: parts[1] || null, measurement: parts[2] || null };
  if (parts.length === 2) return { database: null, retentionPolicy: parts[0] || null, measurement: parts[1] || null };
  return { ...none, measurement: parts[0] ?? null };
}

const CLAUSES = /\b(SELECT|FROM|JOIN|WHERE|AND|OR|GROUP\s+BY|ORDER\s+BY|LIMIT|OFFSET|SLIMIT|SOFFSET|FILL|INTO|ON|USE|KEY|TZ|HAVING|DROP\s+MEASUREMENT|DROP\s+DATABASE|DROP\s+SERIES|DELETE|ALIGN\s+BY|SHOW|DATABASE|MEASUREMENT|TABLE)\b|[(,]/gi;

function flux(before: string): Place | null {
  const { plain, open, openAt } = blankQuotes(before);
  const target = {
    database: /\bfrom\s*\(\s*bucket\s*:\s*"([^"]*)"/.exec(before)?.[1] ?? null,
    measurement: /\br\s*(?:\._measurement|\[\s*"_measurement"\s*\])\s*==\s*"([^"]*)"/.exec(before)?.[1] ?? null,
  };
  const at = (kind: NameKind, prefix: string, quoted: boolean, tag: string | null = null): Place => ({ ...empty(kind, prefix, quoted), ...target, tag });
  if (open === '"') {
    const prefix = before.slice(openAt + 1);
    const head = plain.slice(0, openAt);
    if (/\bbucket\s*:\s*$/.test(head)) return at("database", prefix, true);
    if (/\br\s*\[\s*$/.test(head)) return at("column", prefix, true);
    const cmp = /\br\s*(?:\.([A-Za-z_]\w*)|\[\s*"([^"]*)"\s*\])\s*(?:==|!=|=~|!~)\s*$/.exec(before.slice(0, openAt));
    if (cmp) {
      const key = cmp[1] ?? cmp[2];
      if (key === "_measurement") return at("measurement", prefix, true);
      if (key === "_field") return at("field", prefix, true);
      return at("tag_value", prefix, true, key);
    }
    if (/\b(?:columns|keep|drop|group)\s*\(\s*columns\s*:\s*\[[^\]]*$/.test(head) || /\bcolumns\s*:\s*\[[^\]]*$/.test(head)) return at("column", prefix, true);
    return null;
  }
  if (open) return null;
  const member = /\br\.([A-Za-z_]\w*)?$/.exec(before);
  if (member) return at("column", member[1] ?? "", false);
  return null;
}

/**
 * Which names fit at `pos` of `doc`; null where none do (inside a keyword, a number, a
 * string that is not a name or a tag value).
 */
export function placeOf(dialect: Dialect, doc: string, pos: number): Place | null {
  if (dialect === "Flux") return flux(doc.slice(0, pos));
  const { text, at } = statementAround(doc, pos);
  const before = text.slice(0, at);
  const { plain, open, openAt } = blankQuotes(before);
  const target = fromTarget(text, dialect);
  const withTarget = (p: Place): Place => ({ ...p, database: p.database ?? target.database, retentionPolicy: p.retentionPolicy ?? target.retentionPolicy, measurement: p.measurement ?? target.measurement });

  // A literal after `tag =`: that tag's values.
  if (open === "'") {
    const cmp = new RegExp(String.raw`(${IDENT})\s*(?:=|!=|<>)\s*$`).exec(plain.slice(0, openAt));
    if (!cmp || /^(?:AND|OR|WHERE|NOT|time)$/i.test(cmp[1])) return null;
    const tag = unquote(before.slice(cmp.index, cmp.index + cmp[1].length));
    return withTarget({ ...empty("tag_value", before.slice(openAt + 1), true), tag });
  }

  // The name being typed: its qualifiers (db.rp. or root.sg.) and the part after the last dot.
  let prefix: string;
  let quoted = false;
  let chainStart: number;
  if (open === '"') {
    prefix = before.slice(openAt + 1);
    quoted = true;
    chainStart = openAt;
  } else {
    const w = /[A-Za-z_0-9-]*$/.exec(before)!;
    prefix = w[0];
    chainStart = w.index;
    if (/^\d/.test(prefix)) return null;
  }
  const qualifiers: string[] = [];
  let rest = before.slice(0, chainStart);
  for (;;) {
    if (!rest.endsWith(".")) break;
    rest = rest.slice(0, -1);
    const q = new RegExp(String.raw`(${IDENT})$`).exec(rest);
    if (q) {
      qualifiers.unshift(unquote(q[1]));
      rest = rest.slice(0, q.index);
    } else if (rest.endsWith(".")) qualifiers.unshift("");
    else break;
  }
  const head = plain.slice(0, rest.length);

  // The clause the cursor is in: the last clause word (or comma, bracket) before the name.
  let clause = "";
  let lastEnd = -1;
  for (const m of head.matchAll(CLAUSES)) {
    const word = m[0].replace(/\s+/g, " ").toUpperCase();
    if (word !== "," && word !== "(") clause = word;
    lastEnd = m.index + m[0].length;
  }
  const directlyAfter = lastEnd >= 0 && head.slice(lastEnd).trim() === "";

  if (dialect === "IoTDB") {
    // A path: after FROM, INTO, SHOW … or DELETE, or any name that starts at root.
    const path = (levels: string[]): Place => ({ ...empty("path", prefix, quoted), levels });
    if (qualifiers.length > 0 && /^root$/i.test(qualifiers[0])) return path(qualifiers);
    if ((directlyAfter && (clause === "FROM" || clause === "INTO")) || /\b(?:SHOW\s+\w+(?:\s+\w+)?|DELETE\s+FROM|COUNT\s+\w+)\s*$/i.test(head)) return path([]);
    // A measurement of the device named after FROM.
    if (target.measurement && ["SELECT", "WHERE", "AND", "OR", "GROUP BY", "ORDER BY"].includes(clause) && qualifiers.length === 0) {
      // The left side of a condition only: not the value after `=`.
      if (/(?:=|!=|<>|<|>)\s*$/.test(head)) return null;
      return { ...path(splitPath(target.measurement)), time: clause !== "SELECT" && clause !== "GROUP BY" };
    }
    return null;
  }

  if (clause === "FROM" || clause === "JOIN" || clause === "INTO" || clause === "MEASUREMENT" || clause === "TABLE" || clause === "DROP MEASUREMENT") {
    if (!directlyAfter && qualifiers.length === 0 && !/,\s*$/.test(head)) return null;
    if (dialect === "InfluxQL" && qualifiers.length === 1) return { ...empty("retention_policy", prefix, quoted), database: qualifiers[0] || null };
    if (dialect === "InfluxQL" && qualifiers.length >= 2)
      return { ...empty("measurement", prefix, quoted), database: qualifiers[0] || null, retentionPolicy: qualifiers[1] || null };
    return empty("measurement", prefix, quoted);
  }
  if (dialect === "InfluxQL" && (clause === "ON" || clause === "USE" || clause === "DATABASE" || clause === "DROP DATABASE")) {
    if (!directlyAfter) return null;
    return empty("database", prefix, quoted);
  }
  if (clause === "SELECT" || clause === "HAVING" || clause === "ORDER BY" || clause === "ON") return withTarget(empty("column", prefix, quoted));
  if (clause === "WHERE" || clause === "AND" || clause === "OR") {
    // The left side of a condition only: not the value after `=`.
    if (/(?:=|!=|<>|<|>|=~|!~)\s*$/.test(head)) return null;
    return withTarget(empty(dialect === "InfluxQL" ? "tag" : "column", prefix, quoted));
  }
  if (clause === "GROUP BY") return withTarget(empty(dialect === "InfluxQL" ? "tag" : "column", prefix, quoted));
  if (/\bKEY\s*(?:=|!=|=~|IN\s*\([^)]*)\s*$/i.test(head)) return withTarget(empty("tag", prefix, quoted));
  return null;
}

// ---- the names, from the tree ----

const DATABASES = new Set(["database", "system_database", "database3x", "bucket", "system_bucket", "storage_group"]);
const TABLES = new Set(["measurement", "table"]);
/** Nodes passed through on the way from a database to its measurements or columns. */
const BETWEEN = new Set(["organization", "retention_policy", "schema", "field_group", "tag_group", "folder", "namespace"]);

export interface Name {
  label: string;
  kind: NameKind;
}

/** Listings asked of the core and not answered yet: one request however many completions wait. */
const loading = new Map<string, Promise<void>>();

async function listed(conn: ConnectionConfig, node: TreeNode | null): Promise<TreeNode[]> {
  const key = nodeKey(conn.id, node ? node.id : "");
  let c = children.value[key];
  if (c?.state !== "ok") {
    let p = loading.get(key);
    if (!p) {
      p = loadChildren(conn, node).finally(() => loading.delete(key));
      loading.set(key, p);
    }
    await p;
    c = children.value[key];
  }
  return c?.state === "ok" ? c.nodes : [];
}

async function descend(conn: ConnectionConfig, from: TreeNode[], want: Set<string>, through: (n: TreeNode) => boolean, depth: number): Promise<TreeNode[]> {
  const found: TreeNode[] = [];
  let level = from;
  for (let d = 0; d <= depth && level.length > 0; d++) {
    const next: TreeNode[] = [];
    for (const n of level) {
      if (want.has(n.nodeType)) found.push(n);
      else if (through(n) && !n.isLeaf) next.push(n);
    }
    if (found.length > 0 || d === depth) break;
    level = (await Promise.all(next.map((n) => listed(conn, n)))).flat();
  }
  return found;
}

function text(n: TreeNode, key: string): string | null {
  const v = n.metadata?.[key];
  return typeof v === "string" && v !== "" ? v : null;
}

async function databaseNodes(conn: ConnectionConfig): Promise<TreeNode[]> {
  return descend(conn, await listed(conn, null), DATABASES, (n) => n.nodeType === "organization", 2);
}

async function tableNodes(conn: ConnectionConfig, database: string | null, rp: string | null): Promise<TreeNode[]> {
  const dbs = await databaseNodes(conn);
  const chosen = database ? dbs.filter((d) => d.name === database || text(d, "database") === database || text(d, "bucket_name") === database) : dbs.filter((d) => !d.isSystem);
  const through = (n: TreeNode) => BETWEEN.has(n.nodeType) && (n.nodeType !== "retention_policy" || !rp || n.name === rp);
  return descend(conn, (await Promise.all(chosen.map((d) => listed(conn, d)))).flat(), TABLES, through, 3);
}

/** How many measurements are asked for their columns while the statement names none yet. */
const UNNAMED_TABLES = 20;

async function columnNodes(conn: ConnectionConfig, database: string | null, measurement: string | null): Promise<TreeNode[]> {
  // Before FROM is written ("SELECT us"): the columns of the database's first measurements.
  if (!measurement && !database) return [];
  const all = await tableNodes(conn, database, null);
  const tables = measurement ? all.filter((t) => t.name === measurement) : all.slice(0, UNNAMED_TABLES);
  const out: TreeNode[] = [];
  for (const t of tables) {
    const own = await listed(conn, t);
    out.push(...(await descend(conn, own, new Set(["field", "tag", "column"]), (n) => BETWEEN.has(n.nodeType), 2)));
  }
  return out;
}

function columnKind(n: TreeNode): "tag" | "field" {
  if (n.nodeType === "tag") return "tag";
  if (n.nodeType === "field") return "field";
  const role = (text(n, "column_type") ?? text(n, "columnType") ?? text(n, "role") ?? text(n, "category") ?? "").toLowerCase();
  return role.includes("tag") ? "tag" : "field";
}

/** Full dotted path of an IoTDB node, when it is one. */
function pathOf(n: TreeNode): string | null {
  for (const k of ["timeseriesPath", "path", "fullPath", "devicePath", "storageGroup", "database"]) {
    const v = text(n, k);
    if (v && /^root(\.|$)/.test(v) && (v.endsWith("." + n.name) || v === n.name)) return v;
  }
  return /^root(\.|$)/.test(n.name) ? n.name : null;
}

function splitPath(p: string): string[] {
  return p.match(/`[^`]*`|[^.]+/g) ?? [];
}

async function pathLevel(conn: ConnectionConfig, typed: string[]): Promise<string[]> {
  const names = new Set<string>();
  if (typed.length === 0) return ["root"];
  let frontier = await listed(conn, null);
  const startsWith = (p: string[], q: string[]) => q.every((x, i) => p[i] === x);
  for (let d = 0; d < 8 && frontier.length > 0; d++) {
    const next: TreeNode[] = [];
    for (const n of frontier) {
      const p = pathOf(n);
      if (!p) {
        if (BETWEEN.has(n.nodeType) || n.nodeType === "connection") next.push(n);
        continue;
      }
      const parts = splitPath(p);
      if (parts.length > typed.length && startsWith(parts, typed)) names.add(parts[typed.length]);
      else if (parts.length <= typed.length && startsWith(typed, parts) && !n.isLeaf) next.push(n);
    }
    frontier = (await Promise.all(next.map((n) => listed(conn, n)))).flat();
  }
  return [...names];
}

const tagValues = new Map<string, Promise<string[]>>();

/** Forgets the tag values listed for a connection (the tree's own names go with the tree). */
export function forgetNames(connectionId: string): void {
  for (const k of [...tagValues.keys()]) if (k.startsWith(connectionId + "\u0000")) tagValues.delete(k);
}

function valuesOf(conn: ConnectionConfig, database: string | null, measurement: string | null, tag: string): Promise<string[]> {
  const key = [conn.id, database ?? "", measurement ?? "", tag].join("\u0000");
  let p = tagValues.get(key);
  if (!p) {
    p = queryApi
      .tagValues(conn.id, database, tag, measurement)
      .then((v) => (Array.isArray(v) ? v.map(String) : []));
    p.catch(() => tagValues.delete(key));
    tagValues.set(key, p);
  }
  return p;
}

/** The names that fit the place, from what the tree lists of the connection. */
export async function namesAt(conn: ConnectionConfig, tabDatabase: string | null, place: Place): Promise<Name[]> {
  const database = place.database ?? (tabDatabase || null);
  const named = (nodes: { name: string }[], kind: NameKind): Name[] => {
    const seen = new Set<string>();
    const out: Name[] = [];
    for (const n of nodes) if (!seen.has(n.name)) (seen.add(n.name), out.push({ label: n.name, kind }));
    return out;
  };
  switch (place.kind) {
    case "database":
      return named(await databaseNodes(conn), "database");
    case "retention_policy": {
      const dbs = (await databaseNodes(conn)).filter((d) => d.name === database);
      const rps = (await Promise.all(dbs.map((d) => listed(conn, d)))).flat().filter((n) => n.nodeType === "retention_policy");
      return named(rps, "retention_policy");
    }
    case "measurement":
      return named(await tableNodes(conn, database, place.retentionPolicy), "measurement");
    case "column":
    case "tag":
    case "field": {
      const cols = (await columnNodes(conn, database, place.measurement)).map((n) => ({ name: n.name, kind: columnKind(n) as NameKind }));
      const ordered = place.kind === "tag" ? [...cols.filter((c) => c.kind === "tag"), ...cols.filter((c) => c.kind !== "tag")] : place.kind === "field" ? cols.filter((c) => c.kind === "field") : cols;
      const seen = new Set<string>();
      return ordered.filter((c) => !seen.has(c.name) && (seen.add(c.name), true)).map((c) => ({ label: c.name, kind: c.kind }));
    }
    case "tag_value":
      if (!place.tag) return [];
      return (await valuesOf(conn, database, place.measurement, place.tag)).map((v) => ({ label: v, kind: "tag_value" as NameKind }));
    case "path": {
      const levels = (await pathLevel(conn, place.levels)).map((v) => ({ label: v, kind: "path" as NameKind }));
      return place.time ? [{ label: "time", kind: "column" }, ...levels.filter((l) => l.label !== "time")] : levels;
    }
  }
}

export interface NameAnswer {
  /** Where the name being typed starts. */
  from: number;
  place: Place;
  names: Name[];
}

/** The dialect of a connection's statements: IoTDB's SQL names paths by their levels. */
export function dialectOf(dbType: string | undefined, language: "InfluxQL" | "SQL" | "Flux"): Dialect {
  return dbType === "iotdb" ? "IoTDB" : language;
}

/** The names that fit at `pos` of `doc` on the connection; null where no name fits. */
export async function namesFor(conn: ConnectionConfig, tabDatabase: string | null, dialect: Dialect, doc: string, pos: number): Promise<NameAnswer | null> {
  const place = placeOf(dialect, doc, pos);
  if (!place) return null;
  let names: Name[] = [];
  try {
    names = await namesAt(conn, tabDatabase, place);
  } catch {
    names = [];
  }
  return { from: pos - place.prefix.length, place, names };
}
