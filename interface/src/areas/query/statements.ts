// The statements of an editor's text, and whether the cursor stands inside a literal.

export interface Statement {
  text: string;
  /** The line (from 1) the statement starts on. */
  line: number;
}

function onlyComments(text: string): boolean {
  return text.replace(/--[^\n]*|\/\*[\s\S]*?(\*\/|$)/g, "").trim() === "";
}

/**
 * The text cut at each ";" that stands outside quotes and comments; empty statements are left
 * out. A quote that is never closed runs to the end of the text.
 */
export function splitStatements(text: string): Statement[] {
  const out: Statement[] = [];
  let start = 0;
  let line = 1;
  let startLine = 1;
  let quote: string | null = null;
  const push = (end: number) => {
    const piece = text.slice(start, end);
    const trimmed = piece.trim();
    if (trimmed && !onlyComments(trimmed)) {
      const lead = piece.slice(0, piece.search(/\S/));
      out.push({ text: trimmed, line: startLine + (lead.match(/\n/g)?.length ?? 0) });
    }
  };
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === "\n") line++;
    if (quote) {
      if (ch === "\\" && quote !== "`") i++;
      else if (ch === quote) quote = null;
      continue;
    }
    if (ch === "'" || ch === '"' || ch === "`") quote = ch;
    else if (ch === "-" && text[i + 1] === "-") {
      const end = text.indexOf("\n", i);
      i = (end < 0 ? text.length : end) - 1;
    } else if (ch === "/" && text[i + 1] === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      line += text.slice(i, stop).match(/\n/g)?.length ?? 0;
      i = stop - 1;
    } else if (ch === ";") {
      push(i);
      start = i + 1;
      startLine = line;
    }
  }
  push(text.length);
  return out;
}

/**
 * True when the end of `before` (the text up to the cursor) stands inside a quoted literal or
 * name, or a comment, as the statements are cut: there no keyword fits. `slashComments`: "//"
 * starts a comment too (Flux).
 */
export function insideLiteral(before: string, slashComments = false): boolean {
  let quote: string | null = null;
  for (let i = 0; i < before.length; i++) {
    const ch = before[i];
    if (quote) {
      if (ch === "\\" && quote !== "`") i++;
      else if (ch === quote) quote = null;
      continue;
    }
    if (ch === "'" || ch === '"' || ch === "`") quote = ch;
    else if ((ch === "-" && before[i + 1] === "-") || (slashComments && ch === "/" && before[i + 1] === "/")) {
      const end = before.indexOf("\n", i);
      if (end < 0) return true;
      i = end;
    } else if (ch === "/" && before[i + 1] === "*") {
      const end = before.indexOf("*/", i + 2);
      if (end < 0) return true;
      i = end + 1;
    }
  }
  return quote !== null;
}
