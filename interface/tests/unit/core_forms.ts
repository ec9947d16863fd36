// Reads the core's C++ sources for the fixed texts it can send to the page: every string
// literal with Chinese text outside comments and log calls, adjacent literals joined, a
// literal glued to an expression by "+" taken with a placeholder on that side, and fmt
// placeholders ({}, {:.1f}, {0}) written as numbered ones ({1}, {2}, ...).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const CJK = /[\u4e00-\u9fff]/;
const ESCAPES: Record<string, string> = { n: "\n", t: "\t", r: "\r", '"': '"', "\\": "\\", "'": "'", "0": "\0" };

interface Literal {
  start: number;
  end: number;
  text: string;
}

function literals(src: string): Literal[] {
  const out: Literal[] = [];
  let i = 0;
  while (i < src.length) {
    if (src.startsWith("//", i)) {
      const j = src.indexOf("\n", i);
      i = j < 0 ? src.length : j;
      continue;
    }
    if (src.startsWith("/*", i)) {
      const j = src.indexOf("*/", i);
      i = j < 0 ? src.length : j + 2;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]*)\(/.exec(src.slice(i, i + 40));
    if (raw && (i === 0 || !/[\w]/.test(src[i - 1]))) {
      const close = ")" + raw[1] + '"';
      const end = src.indexOf(close, i + raw[0].length);
      out.push({ start: i, end: end + close.length, text: src.slice(i + raw[0].length, end) });
      i = end + close.length;
      continue;
    }
    const c = src[i];
    if (c === "'") {
      // a digit separator (1'000) is no character literal
      if (i > 0 && /[0-9a-fA-F]/.test(src[i - 1]) && /[0-9a-fA-F]/.test(src[i + 1] ?? "") && src[i + 2] !== "'") {
        i++;
        continue;
      }
      let j = i + 1;
      while (j < src.length && src[j] !== "'") j += src[j] === "\\" ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      let text = "";
      while (src[j] !== '"') {
        if (src[j] === "\\") {
          text += ESCAPES[src[j + 1]] ?? "\\" + src[j + 1];
          j += 2;
        } else text += src[j++];
      }
      out.push({ start: i, end: j + 1, text });
      i = j + 1;
      continue;
    }
    i++;
  }
  // "a" "b" is one literal
  const joined: Literal[] = [];
  for (const l of out) {
    const last = joined[joined.length - 1];
    if (last && /^\s*$/.test(src.slice(last.end, l.start))) joined[joined.length - 1] = { start: last.start, end: l.end, text: last.text + l.text };
    else joined.push({ ...l });
  }
  return joined;
}

/** True when `pos` lies inside the arguments of a QLOG_* or QV_LOG_AS call (log lines never reach the page). */
function inLogCall(src: string, pos: number, lits: Literal[]): boolean {
  const k = Math.max(src.lastIndexOf("QLOG_", pos), src.lastIndexOf("QV_LOG_AS", pos));
  if (k < 0) return false;
  const m = /^(?:QLOG_\w+|QV_LOG_AS)\s*\(/.exec(src.slice(k));
  if (!m) return false;
  let depth = 0;
  let j = k + m[0].length - 1;
  let li = lits.findIndex((l) => l.end > j);
  while (j < pos) {
    if (li >= 0 && li < lits.length && lits[li].start === j) {
      j = lits[li].end;
      li++;
      continue;
    }
    if (src[j] === "(") depth++;
    else if (src[j] === ")" && --depth === 0) return false;
    j++;
  }
  return depth > 0;
}

const PLACEHOLDER = /\{\d*(?::[^{}]*)?\}/;

/** A source text as a pattern: fmt placeholders as \u0003, "{{" as "{" (a text without one stays). */
function pattern(text: string): string {
  if (!new RegExp(PLACEHOLDER.source).test(text)) return text;
  return text.replace(/\{\{|\}\}|\{\d*(?::[^{}]*)?\}/g, (m) => (m === "{{" ? "{" : m === "}}" ? "}" : "\u0003"));
}

/** The catalogue's form of a pattern: its placeholders numbered {1}, {2}, ... as they come. */
function numbered(p: string): string {
  let n = 0;
  return p.replace(/\u0003/g, () => "{" + ++n + "}");
}

export interface SourceForm {
  form: string;
  file: string;
}

function sourceFiles(dir: string): string[] {
  if (!statSync(dir).isDirectory()) return [dir];
  return readdirSync(dir)
    .sort()
    .flatMap((n) => {
      const p = join(dir, n);
      return statSync(p).isDirectory() ? sourceFiles(p) : /\.(cpp|hpp|h)$/.test(n) ? [p] : [];
    });
}

/** Every fixed text with Chinese in it that the core's sources under `dir` can send. */
export function coreForms(dir: string): SourceForm[] {
  const seen = new Map<string, SourceForm>();
  for (const file of sourceFiles(dir)) {
    const src = readFileSync(file, "utf8");
    const lits = literals(src);
    for (let i = 0; i < lits.length; i++) {
      const l = lits[i];
      if (!CJK.test(l.text) || inLogCall(src, l.start, lits)) continue;
      let p = pattern(l.text);
      const before = src.slice(Math.max(0, l.start - 40), l.start);
      if (/[^+]\+\s*$/.test(before)) p = "\u0003" + p;
      if (/^\s*\+(?![=+])/.test(src.slice(l.end, l.end + 40))) p += "\u0003";
      const form = numbered(p);
      if (!seen.has(form)) seen.set(form, { form, file });
    }
  }
  return [...seen.values()];
}

/**
 * Every fixed English sentence that the sources under `dir` (a folder or a file) can send: a
 * literal of words with a blank between, outside comments and log calls.
 */
export function englishForms(dir: string): SourceForm[] {
  const seen = new Map<string, SourceForm>();
  for (const file of sourceFiles(dir)) {
    const src = readFileSync(file, "utf8");
    const lits = literals(src);
    for (const l of lits) {
      if (CJK.test(l.text) || !/^(?:\{\}:? )?[A-Za-z][A-Za-z0-9]*(?:-[a-z]+)? [^\n]*[a-z]/.test(l.text) || inLogCall(src, l.start, lits)) continue;
      let p = pattern(l.text);
      if (/^\s*\+(?![=+])/.test(src.slice(l.end, l.end + 40))) p += "\u0003";
      const form = numbered(p);
      if (!seen.has(form)) seen.set(form, { form, file });
    }
  }
  return [...seen.values()];
}
