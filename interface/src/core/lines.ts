// A body of JSON lines read as it arrives: bytes are cut into lines at "\n" (a byte that never
// occurs inside a UTF-8 character, so a character cut between two chunks is joined whole before
// it is decoded), and each line is read with parseJson, which keeps every digit.
import { parseJson } from "./json";

const NEWLINE = 10;

export class LineReader {
  /** The bytes of the line begun but not yet ended, as they came. */
  private parts: Uint8Array[] = [];
  private readonly decoder = new TextDecoder("utf-8");
  private readonly onValue: (value: unknown) => void;

  constructor(onValue: (value: unknown) => void) {
    this.onValue = onValue;
  }

  /** Reads a chunk: every line it ends goes to the callback, in order. */
  push(chunk: Uint8Array): void {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf(NEWLINE, start);
      if (nl < 0) break;
      this.line(chunk.subarray(start, nl));
      start = nl + 1;
    }
    // The chunk's buffer is not reused by the body's reader: a view of it is enough.
    if (start < chunk.length) this.parts.push(chunk.subarray(start));
  }

  /**
   * The end of the body. A last line without its "\n" is read when it is whole JSON; true when
   * there was such a rest that could not be read (the body was cut inside a line).
   */
  finish(): boolean {
    if (this.parts.length === 0) return false;
    const rest = this.take(new Uint8Array(0));
    const text = this.decoder.decode(rest);
    if (blank(text)) return false;
    try {
      this.onValue(parseJson(text));
      return false;
    } catch {
      return true;
    }
  }

  private take(tail: Uint8Array): Uint8Array {
    if (this.parts.length === 0) return tail;
    let n = tail.length;
    for (const p of this.parts) n += p.length;
    const whole = new Uint8Array(n);
    let at = 0;
    for (const p of this.parts) {
      whole.set(p, at);
      at += p.length;
    }
    whole.set(tail, at);
    this.parts = [];
    return whole;
  }

  private line(tail: Uint8Array): void {
    const text = this.decoder.decode(this.take(tail));
    if (blank(text)) return;
    this.onValue(parseJson(text));
  }
}

/** True for an empty line or one of white space only (a "\r" before the "\n"). */
function blank(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c !== 32 && c !== 9 && c !== 13 && c !== 10) return false;
  }
  return true;
}
