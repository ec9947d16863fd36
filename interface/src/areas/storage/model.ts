// The object browser's pure rules: folders as key prefixes, breadcrumbs, listing pages, the
// bytes that cross the channel, and bucket-policy documents.

/** The folder part of a prefix always ends with "/" (the empty prefix is the bucket's top). */
export function folderPrefix(prefix: string): string {
  return prefix === "" || prefix.endsWith("/") ? prefix : prefix + "/";
}

export interface Crumb {
  label: string;
  prefix: string;
}

/** The bucket and each folder along the prefix, each with the prefix that opens it. */
export function breadcrumbs(bucket: string, prefix: string): Crumb[] {
  const out: Crumb[] = [{ label: bucket, prefix: "" }];
  let at = "";
  for (const part of folderPrefix(prefix).split("/").slice(0, -1)) {
    at += part + "/";
    out.push({ label: part === "" ? "/" : part, prefix: at });
  }
  return out;
}

/** The prefix of the folder holding a key or a folder prefix. */
export function parentPrefix(keyOrPrefix: string): string {
  const trimmed = keyOrPrefix.endsWith("/") ? keyOrPrefix.slice(0, -1) : keyOrPrefix;
  const slash = trimmed.lastIndexOf("/");
  return slash < 0 ? "" : trimmed.slice(0, slash + 1);
}

/** The last segment of a key or a folder prefix. */
export function baseName(keyOrPrefix: string): string {
  const trimmed = keyOrPrefix.endsWith("/") ? keyOrPrefix.slice(0, -1) : keyOrPrefix;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

/** A listed object as the core answers it. */
export interface S3Object {
  key: string;
  name: string;
  size: number;
  last_modified: string;
  etag: string | null;
  storage_class: string | null;
  is_directory: boolean;
  content_type: string | null;
}

export interface ListPage {
  objects: S3Object[];
  commonPrefixes: string[];
  isTruncated: boolean;
  nextContinuationToken: string | null;
  keyCount: number;
}

/** One row of the object list: a folder (a common prefix) or an object. */
export interface Entry {
  kind: "folder" | "file";
  /** The whole key; a folder's ends with "/". */
  key: string;
  name: string;
  size: number | null;
  modified: string | null;
  storageClass: string | null;
}

/** A page's rows: folders first, then objects; the marker of the folder shown is left out. */
export function entriesOf(page: ListPage, prefix: string): Entry[] {
  const folders: Entry[] = page.commonPrefixes.map((p) => ({ kind: "folder", key: p, name: baseName(p) || p, size: null, modified: null, storageClass: null }));
  const files: Entry[] = [];
  for (const o of page.objects) {
    if (o.key === prefix) continue;
    if (o.is_directory) folders.push({ kind: "folder", key: o.key, name: baseName(o.key) || o.key, size: null, modified: o.last_modified, storageClass: null });
    else files.push({ kind: "file", key: o.key, name: o.name || baseName(o.key), size: o.size, modified: o.last_modified, storageClass: o.storage_class });
  }
  const seen = new Set<string>();
  return [...folders, ...files].filter((e) => (seen.has(e.key) ? false : (seen.add(e.key), true)));
}

/** Rows of a search answer: every object by its whole key. */
export function searchEntries(objects: S3Object[]): Entry[] {
  return objects.map((o) =>
    o.is_directory
      ? { kind: "folder", key: o.key, name: o.key, size: null, modified: o.last_modified, storageClass: null }
      : { kind: "file", key: o.key, name: o.key, size: o.size, modified: o.last_modified, storageClass: o.storage_class },
  );
}

/**
 * Pages of one listing: the token of each page reached so far (the first has none), so that
 * the previous page is asked again with the token it was fetched with.
 */
export interface Paging {
  tokens: (string | null)[];
  index: number;
  next: string | null;
}

export const firstPage = (): Paging => ({ tokens: [null], index: 0, next: null });

/** The paging after a page arrived with its own next token (null on the last page). */
export function pageArrived(p: Paging, nextToken: string | null, truncated: boolean): Paging {
  return { ...p, next: truncated ? nextToken : null };
}

export function nextPage(p: Paging): Paging | null {
  if (!p.next) return null;
  const tokens = p.tokens.slice(0, p.index + 1);
  tokens.push(p.next);
  return { tokens, index: p.index + 1, next: null };
}

export function previousPage(p: Paging): Paging | null {
  if (p.index === 0) return null;
  return { tokens: p.tokens, index: p.index - 1, next: null };
}

export const pageToken = (p: Paging): string | null => p.tokens[p.index];

/** A key moved from one folder prefix to another: `from` is replaced by `to` at its start. */
export function rebase(key: string, from: string, to: string): string {
  return key.startsWith(from) ? to + key.slice(from.length) : to + baseName(key);
}

/**
 * Where a key's path below the folder chosen for it lands on disk: empty and "." segments are
 * dropped; a key with a ".." segment (or nothing left) would leave the folder and has no place.
 */
export function localPath(dir: string, relative: string): string | null {
  const parts = relative.split("/").filter((p) => p !== "" && p !== ".");
  if (parts.length === 0 || parts.includes("..") || relative.includes("\0")) return null;
  return dir.replace(/\/+$/, "") + "/" + parts.join("/");
}

/** Why a new name for an object or folder cannot be used, or null. */
export function nameProblem(name: string): "empty" | "slash" | "dots" | null {
  if (name.trim() === "") return "empty";
  if (name.includes("/")) return "slash";
  // the store's addresses resolve them away: the object would land elsewhere
  if (name === "." || name === "..") return "dots";
  return null;
}

/** The most an object key holds, in bytes of UTF-8. */
export const MAX_KEY_BYTES = 1024;

/** The first of the keys longer than a store takes, with its length in bytes of UTF-8. */
export function longKey(keys: Iterable<string>): { key: string; bytes: number } | null {
  const utf8 = new TextEncoder();
  for (const key of keys) {
    // a character is at most 3 bytes of UTF-16's 2 (or 4 for a pair): only a long text needs counting
    if (key.length * 3 <= MAX_KEY_BYTES) continue;
    const bytes = utf8.encode(key).length;
    if (bytes > MAX_KEY_BYTES) return { key, bytes };
  }
  return null;
}

/** The key under the folder prefix of a file chosen in a folder (its path below the folder). */
export function uploadKey(prefix: string, file: { name: string; webkitRelativePath?: string }): string {
  const rel = file.webkitRelativePath && file.webkitRelativePath !== "" ? file.webkitRelativePath : file.name;
  return folderPrefix(prefix) + rel.replace(/^\/+/, "");
}

/** The bytes as the JSON array the upload command takes. */
export function byteArrayText(bytes: Uint8Array): string {
  const parts: string[] = [];
  const step = 8192;
  for (let i = 0; i < bytes.length; i += step) parts.push(bytes.subarray(i, i + step).join(","));
  return "[" + parts.join(",") + "]";
}

/** The bytes of the JSON array a download answers (integers 0 to 255, no spaces needed). */
export function bytesOfArrayText(text: string): Uint8Array {
  const out = new Uint8Array(Math.max(0, Math.ceil(text.length / 2)));
  let n = 0;
  let v = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 48 && c <= 57) v = (v < 0 ? 0 : v * 10) + (c - 48);
    else if (c === 44 || c === 93) {
      if (v >= 0) {
        if (v > 255) throw new Error("byte out of range");
        out[n++] = v;
      }
      v = -1;
    } else if (c !== 91 && c !== 32 && c !== 10 && c !== 13 && c !== 9) throw new Error("not a byte array");
  }
  return out.slice(0, n);
}

export function formatSize(bytes: number, lang: string): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const shown = u === 0 ? String(v) : v.toLocaleString(lang, { maximumFractionDigits: v < 10 ? 2 : 1 });
  return shown + " " + units[u];
}

// ---- bucket policies ------------------------------------------------------------------------

export type Level = "private" | "public-read" | "public-read-write";
export const LEVELS: Level[] = ["private", "public-read", "public-read-write"];

/** The document the core stores for a level (private has none). */
export function policyDocument(bucket: string, level: Level): string {
  if (level === "private") return "";
  const actions = level === "public-read-write" ? ["s3:GetObject", "s3:PutObject", "s3:DeleteObject"] : ["s3:GetObject"];
  const doc = {
    Version: "2012-10-17",
    Statement: [{ Effect: "Allow", Principal: { AWS: ["*"] }, Action: actions, Resource: ["arn:aws:s3:::" + bucket + "/*"] }],
  };
  return JSON.stringify(doc, null, 2);
}

/** A part of a document that the stored standard document does not keep. */
export interface Dropped {
  kind: "deny" | "principal" | "action" | "resource" | "condition";
  /** The statement's number, or the action or resource named. */
  detail: string;
}

export type PolicyCheck =
  | { ok: true; level: Level; dropped: Dropped[] }
  | { ok: false; problem: string; line?: number; column?: number };

/** The offset of the first fault in a text that is not JSON (engines word this differently). */
export function jsonFaultAt(text: string): number {
  let i = 0;
  const ws = () => {
    while (i < text.length && " \t\n\r".includes(text[i])) i++;
  };
  const fail = (): never => {
    throw i;
  };
  const literal = (word: string) => {
    if (text.startsWith(word, i)) i += word.length;
    else fail();
  };
  const str = () => {
    i++;
    while (i < text.length && text[i] !== '"') {
      if (text.charCodeAt(i) < 0x20) fail();
      if (text[i] === "\\") {
        i++;
        if (text[i] === "u") {
          if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 1, i + 5))) fail();
          i += 4;
        } else if (!'"\\/bfnrt'.includes(text[i] ?? "")) fail();
      }
      i++;
    }
    if (i >= text.length) fail();
    i++;
  };
  const num = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m) fail();
    i += m![0].length;
  };
  const value = (): void => {
    ws();
    const c = text[i];
    if (c === "{") {
      i++;
      ws();
      if (text[i] === "}") return void i++;
      for (;;) {
        ws();
        if (text[i] !== '"') fail();
        str();
        ws();
        if (text[i] !== ":") fail();
        i++;
        value();
        ws();
        if (text[i] === ",") i++;
        else if (text[i] === "}") return void i++;
        else fail();
      }
    } else if (c === "[") {
      i++;
      ws();
      if (text[i] === "]") return void i++;
      for (;;) {
        value();
        ws();
        if (text[i] === ",") i++;
        else if (text[i] === "]") return void i++;
        else fail();
      }
    } else if (c === '"') str();
    else if (c === "t") literal("true");
    else if (c === "f") literal("false");
    else if (c === "n") literal("null");
    else num();
  };
  try {
    value();
    ws();
    if (i < text.length) fail();
  } catch (at) {
    if (typeof at === "number") return Math.min(at, text.length);
    throw at;
  }
  return text.length;
}

/** Line and column (from 1) of an offset. */
function lineColumn(text: string, offset: number): { line: number; column: number } {
  const lines = text.slice(0, offset).split("\n");
  return { line: lines.length, column: lines[lines.length - 1].length + 1 };
}

const texts = (v: unknown): string[] | null =>
  typeof v === "string" ? [v] : Array.isArray(v) && v.every((x) => typeof x === "string") ? (v as string[]) : null;

/** IAM action names: case ignored, "*" any run, "?" one character. */
export function actionMatches(pattern: string, action: string): boolean {
  const re = new RegExp("^" + pattern.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".") + "$", "i");
  return re.test(action);
}

const isStar = (v: unknown) => v === "*";
function publicPrincipal(p: unknown): boolean {
  if (isStar(p)) return true;
  if (!p || typeof p !== "object" || Array.isArray(p)) return false;
  const aws = (p as Record<string, unknown>).AWS;
  return isStar(aws) || (Array.isArray(aws) && aws.some(isStar));
}

/**
 * Checks a policy document and finds the access level it grants everyone, read as the core
 * reads a stored policy. `dropped` names what the stored document will not keep (the core
 * stores the standard document of the level). An empty text stands for no policy.
 */
export function checkPolicy(text: string, bucket: string): PolicyCheck {
  if (text.trim() === "") return { ok: true, level: "private", dropped: [] };
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return { ok: false, problem: "syntax", ...lineColumn(text, jsonFaultAt(text)) };
  }
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return { ok: false, problem: "notObject" };
  const d = doc as Record<string, unknown>;
  if (d.Version !== undefined && d.Version !== "2012-10-17" && d.Version !== "2008-10-17") return { ok: false, problem: "version" };
  const st = d.Statement;
  const list = Array.isArray(st) ? st : st && typeof st === "object" ? [st] : null;
  if (!list || list.length === 0) return { ok: false, problem: "statement" };
  let read = false;
  let write = false;
  const dropped: Dropped[] = [];
  for (const [i, s] of list.entries()) {
    if (!s || typeof s !== "object" || Array.isArray(s)) return { ok: false, problem: "statement" };
    const r = s as Record<string, unknown>;
    if (r.Effect !== "Allow" && r.Effect !== "Deny") return { ok: false, problem: "effect" };
    if (r.Principal === undefined) return { ok: false, problem: "principal" };
    const actions = texts(r.Action);
    if (!actions || actions.length === 0) return { ok: false, problem: "action" };
    const resources = texts(r.Resource);
    if (!resources || resources.length === 0) return { ok: false, problem: "resource" };
    const n = String(i + 1);
    if (r.Effect === "Deny") {
      dropped.push({ kind: "deny", detail: n });
      continue;
    }
    if (!publicPrincipal(r.Principal)) {
      dropped.push({ kind: "principal", detail: n });
      continue;
    }
    for (const a of actions) {
      const reads = actionMatches(a, "s3:GetObject");
      const writes = actionMatches(a, "s3:PutObject") || actionMatches(a, "s3:DeleteObject");
      read ||= reads;
      write ||= writes;
      if (!reads && !writes) dropped.push({ kind: "action", detail: a });
    }
    for (const res of resources) if (res !== "arn:aws:s3:::" + bucket + "/*") dropped.push({ kind: "resource", detail: res });
    if (r.Condition !== undefined) dropped.push({ kind: "condition", detail: n });
  }
  const level: Level = read && write ? "public-read-write" : read ? "public-read" : "private";
  return { ok: true, level, dropped };
}

// ---- tags -----------------------------------------------------------------------------------

export type TagProblem = "emptyKey" | "duplicate" | "tooMany" | "keyLong" | "valueLong";

/** What the store would refuse in a tag set (at most 10 tags, keys to 128, values to 256). */
export function tagProblem(rows: { key: string; value: string }[]): TagProblem | null {
  if (rows.length > 10) return "tooMany";
  const seen = new Set<string>();
  for (const r of rows) {
    if (r.key === "") return "emptyKey";
    if (seen.has(r.key)) return "duplicate";
    seen.add(r.key);
    if ([...r.key].length > 128) return "keyLong";
    if ([...r.value].length > 256) return "valueLong";
  }
  return null;
}

/** Seconds of a lifetime given as a count of minutes, hours or days. */
export function lifetimeSeconds(count: number, unit: "minutes" | "hours" | "days"): number {
  return Math.round(count * (unit === "minutes" ? 60 : unit === "hours" ? 3600 : 86400));
}
export const MAX_LINK_SECONDS = 604800;

/** The largest object a download answers as bytes (the core's own limit). */
export const MAX_IN_MEMORY = 16 * 1024 * 1024;
