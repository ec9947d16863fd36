// JSON reading and writing that keeps every digit of a server's numbers.
//
// JSON.parse turns 9223372036854775807 into 9223372036854776000 and 1e400 into Infinity. Here a
// number token a JS number cannot hold exactly (an integer beyond ±(2^53−1), or a token out of
// the double's range) becomes an `ExactNumber` carrying the token's text. Decimals stay JS
// numbers: JSON.parse already gives the correctly rounded double, and JS prints the shortest text
// that reads back to it.
//
// Speed: the common answer holds no such token. One regular-expression test over the text (no
// 16-digit run where a number starts, no three-digit exponent) sends it straight to JSON.parse. Otherwise the
// candidates are checked one by one, skipping those inside strings; only when a token really needs
// its text is the answer rewritten (the token becomes a marked string), parsed, and the marked
// strings turned into ExactNumbers.

/** A number kept as the server wrote it, because a JS number would change it. */
export class ExactNumber {
  constructor(readonly text: string) {}
  toString(): string {
    return this.text;
  }
  /** The nearest JS number (for drawing and arithmetic, never for showing). */
  toNumber(): number {
    return Number(this.text);
  }
}

/** A JS number or a kept one: the value of a numeric cell. */
export type JsonNumber = number | ExactNumber;

export function isExactNumber(v: unknown): v is ExactNumber {
  return v instanceof ExactNumber;
}

// A run of 16 digits where a number starts (after `[`, `,`, `:`, white space or `-`), or an
// exponent of three or more digits. Every token a JS number cannot hold matches; so do some
// harmless ones (1e-300, 17-digit integer parts of decimals, digits inside strings), which the
// careful path keeps as they are. A leading character class scans faster than a look-behind.
const CANDIDATE = /[,:[\s-]\d{16}|[eE][+-]?\d{3}/;
const LEADING = /^\s*\d{16}/;
// The careful path's search: the same tokens, anywhere a digit run starts.
const CANDIDATES = /(?<![\d.])\d{16}|\d[eE][+-]?\d{3}/g;

function isTokenChar(c: number): boolean {
  // 0-9 . e E + -
  return (c >= 48 && c <= 57) || c === 46 || c === 101 || c === 69 || c === 43 || c === 45;
}

/** True when the token (a valid JSON number) would change as a JS number. */
export function needsExact(token: string): boolean {
  let plainInteger = true;
  for (let i = 0; i < token.length; i++) {
    const c = token.charCodeAt(i);
    if (c === 46 || c === 101 || c === 69) {
      plainInteger = false;
      break;
    }
  }
  const n = Number(token);
  if (plainInteger) return !Number.isSafeInteger(n);
  if (!Number.isFinite(n)) return true;
  if (n === 0) {
    // 1e-400 reads as 0: only a mantissa of zeros may.
    const e = token.search(/[eE]/);
    const mantissa = e < 0 ? token : token.slice(0, e);
    return /[1-9]/.test(mantissa);
  }
  return false;
}

/** A private-use character absent from the text (raw or escaped), to mark rewritten tokens. */
function pickMarker(text: string): string | null {
  for (let code = 0xe000; code < 0xe010; code++) {
    const ch = String.fromCharCode(code);
    const hex = code.toString(16);
    if (text.includes(ch)) continue;
    if (new RegExp("\\\\u" + hex, "i").test(text)) continue;
    return ch;
  }
  return null;
}

const VALID_NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;

function nextIsColon(text: string, at: number): boolean {
  for (let i = at; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c !== 32 && c !== 9 && c !== 10 && c !== 13) return c === 58;
  }
  return false;
}

/** Offsets of the number tokens outside strings that need their text kept. */
function exactTokens(text: string): { start: number; end: number }[] {
  const found: { start: number; end: number }[] = [];
  // String state, advanced from `pos` by the quotes in the text.
  let pos = 0;
  let inString = false;
  let lastEnd = -1;
  CANDIDATES.lastIndex = 0;
  let m: RegExpExecArray | null;
  while ((m = CANDIDATES.exec(text)) !== null) {
    let start = m.index;
    while (start > 0 && isTokenChar(text.charCodeAt(start - 1))) start--;
    if (start < lastEnd) continue;
    for (;;) {
      const q = text.indexOf('"', pos);
      if (q < 0 || q >= start) break;
      pos = q + 1;
      if (!inString) {
        inString = true;
        continue;
      }
      let slashes = 0;
      for (let i = q - 1; text.charCodeAt(i) === 92; i--) slashes++;
      if (slashes % 2 === 0) inString = false;
    }
    let end = m.index + m[0].length;
    while (end < text.length && isTokenChar(text.charCodeAt(end))) end++;
    lastEnd = end;
    if (inString) continue;
    CANDIDATES.lastIndex = end;
    const token = text.slice(start, end);
    // Only a valid number in a value's place is rewritten; anything else stays for JSON.parse to refuse.
    if (!VALID_NUMBER.test(token) || nextIsColon(text, end)) continue;
    if (needsExact(token)) found.push({ start, end });
  }
  return found;
}

function revive(v: unknown, marker: number): unknown {
  if (typeof v === "string") {
    return v.charCodeAt(0) === marker ? new ExactNumber(v.slice(1)) : v;
  }
  if (v === null || typeof v !== "object") return v;
  if (Array.isArray(v)) {
    for (let i = 0; i < v.length; i++) {
      const x = v[i];
      if (typeof x === "object" || (typeof x === "string" && x.charCodeAt(0) === marker)) v[i] = revive(x, marker);
    }
    return v;
  }
  const o = v as Record<string, unknown>;
  for (const k in o) {
    const x = o[k];
    if (typeof x === "object" || (typeof x === "string" && x.charCodeAt(0) === marker)) o[k] = revive(x, marker);
  }
  return v;
}

/** JSON.parse that keeps every digit: see the head of this file. Throws SyntaxError as JSON.parse does. */
export function parseJson(text: string): unknown {
  if (!CANDIDATE.test(text) && !LEADING.test(text)) return JSON.parse(text);
  const tokens = exactTokens(text);
  if (tokens.length === 0) return JSON.parse(text);
  const marker = pickMarker(text);
  if (marker === null) return parseSlow(text);
  const parts: string[] = [];
  let at = 0;
  for (const t of tokens) {
    parts.push(text.slice(at, t.start), '"', marker, text.slice(t.start, t.end), '"');
    at = t.end;
  }
  parts.push(text.slice(at));
  return revive(JSON.parse(parts.join("")), marker.charCodeAt(0));
}

const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;

/** A plain recursive parser, for a text that uses every marker character (never in practice). */
function parseSlow(text: string): unknown {
  let i = 0;
  const fail = (): never => {
    throw new SyntaxError("Unexpected token in JSON at position " + i);
  };
  const ws = () => {
    for (;;) {
      const c = text.charCodeAt(i);
      if (c === 32 || c === 9 || c === 10 || c === 13) i++;
      else return;
    }
  };
  const value = (): unknown => {
    ws();
    const c = text[i];
    if (c === "{") {
      i++;
      const o: Record<string, unknown> = {};
      ws();
      if (text[i] === "}") {
        i++;
        return o;
      }
      for (;;) {
        ws();
        if (text[i] !== '"') fail();
        const k = str();
        ws();
        if (text[i++] !== ":") fail();
        o[k] = value();
        ws();
        const d = text[i++];
        if (d === "}") return o;
        if (d !== ",") fail();
      }
    }
    if (c === "[") {
      i++;
      const a: unknown[] = [];
      ws();
      if (text[i] === "]") {
        i++;
        return a;
      }
      for (;;) {
        a.push(value());
        ws();
        const d = text[i++];
        if (d === "]") return a;
        if (d !== ",") fail();
      }
    }
    if (c === '"') return str();
    NUMBER.lastIndex = i;
    const m = NUMBER.exec(text);
    if (m) {
      i += m[0].length;
      return needsExact(m[0]) ? new ExactNumber(m[0]) : Number(m[0]);
    }
    for (const [w, v] of [
      ["true", true],
      ["false", false],
      ["null", null],
    ] as const) {
      if (text.startsWith(w, i)) {
        i += w.length;
        return v;
      }
    }
    return fail();
  };
  const str = (): string => {
    const start = i;
    i++;
    for (;;) {
      const c = text.charCodeAt(i);
      if (Number.isNaN(c)) fail();
      i++;
      if (c === 92) i++;
      else if (c === 34) break;
    }
    return JSON.parse(text.slice(start, i)) as string;
  };
  const v = value();
  ws();
  if (i !== text.length) fail();
  return v;
}

/** JSON.stringify that writes an ExactNumber as its own text. */
export function stringifyJson(value: unknown, space?: number | string): string {
  // The ExactNumbers go out as marked strings and are put back as bare tokens. JSON.stringify
  // writes private-use characters as they are; a marker that the value's own strings hold too
  // shows as a miscount, and the next one is tried.
  for (let code = 0xe000; code <= 0xf8ff; code++) {
    const marker = String.fromCharCode(code);
    const kept: string[] = [];
    const out = JSON.stringify(
      value,
      (_k, v: unknown) => (v instanceof ExactNumber ? marker + kept.push(v.text) + marker : v),
      space,
    ) as string | undefined;
    if (out === undefined || kept.length === 0) return out as string;
    if (out.split(marker).length - 1 !== kept.length * 2) continue;
    return out.replace(new RegExp('"' + marker + "(\\d+)" + marker + '"', "g"), (_m, n: string) => kept[Number(n) - 1]);
  }
  throw new Error("the value's strings hold every private-use character");
}
