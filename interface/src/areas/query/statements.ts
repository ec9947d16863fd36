// The statements of an editor's text, and which of them a batch's refusal names.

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

/** The number (from 1) of the statement a batch's refusal names, as the core words it (or as the English page shows it). */
export function failedStatement(error: string): number | null {
  const m = /\u7b2c\s*(\d+)\s*\u6761/.exec(error) ?? /^(?:Query|Statement|INSERT statement|DELETE statement) (\d+)\b/.exec(error);
  return m ? Number(m[1]) : null;
}

export type StatementState = "done" | "failed" | "skipped";

/**
 * What became of each of `count` statements when the batch stopped with `error`: the ones
 * before the statement it names ran, the later ones did not. An error that names none (a
 * missing connection) leaves every statement unrun.
 */
export function batchStates(count: number, error: string): StatementState[] {
  const n = failedStatement(error);
  return Array.from({ length: count }, (_, i) => {
    if (n === null || n > count) return "skipped";
    return i + 1 < n ? "done" : i + 1 === n ? "failed" : "skipped";
  });
}
