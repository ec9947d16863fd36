// The rows of a series held as columns of typed values, not as one array per row: a kind byte
// per cell, plain numbers in a Float64Array (-0 kept as it is), times in the form servers answer
// in ("2024-01-01T00:00:00.123456789Z") as their second and nanosecond with the count of fraction
// digits they were written with, strings in one array per column (short ones shared), and a side
// table for the cells that need more (numbers kept by their text, objects). A row is made as an
// array only when it is read; it reads back exactly as it came.
import { ExactNumber } from "../core/json";
import type { Row } from "../core/types";

/** What a cell holds. */
export const Cell = { Null: 0, Number: 1, String: 2, True: 3, False: 4, Time: 5, Other: 6 } as const;
export type Cell = (typeof Cell)[keyof typeof Cell];

/** Strings up to this length are shared between the cells of a column that hold the same. */
const SHARED_LENGTH = 32;
const SHARED_MAX = 65536;
/** Bytes counted for a string: its UTF-16 units and the engine's header; a slot holding it. */
const stringBytes = (s: string) => 2 * s.length + 24;
const SLOT = 8;

class Column {
  kinds: Uint8Array;
  nums: Float64Array | null = null;
  /** Nanoseconds (0–999,999,999) of a time's second, and the fraction digits it was written with. */
  nanos: Int32Array | null = null;
  digits: Uint8Array | null = null;
  strs: (string | undefined)[] | null = null;
  other: Map<number, unknown> | null = null;
  shared: Map<string, string> | null = null;
  constructor(capacity: number) {
    this.kinds = new Uint8Array(capacity);
  }
}

function grown<T extends Uint8Array | Int32Array | Float64Array>(a: T, capacity: number, make: (n: number) => T): T {
  const b = make(capacity);
  b.set(a);
  return b;
}

const d2 = (s: string, i: number) => (s.charCodeAt(i) - 48) * 10 + s.charCodeAt(i + 1) - 48;
const isDigit = (c: number) => c >= 48 && c <= 57;
const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
// "YYYY-MM-DDT" of the last day read, and its first second.
let lastDay = "\u0000";
let lastDaySeconds = 0;

/**
 * Second and nanosecond of "YYYY-MM-DDTHH:MM:SS[.f{1,9}]Z" and its fraction digits, when the
 * text is exactly what timeTextOf writes back for them (a real day and time); null otherwise.
 */
export function canonicalTime(s: string): { seconds: number; nanos: number; digits: number } | null {
  const n = s.length;
  if (n < 20 || n > 30 || n === 21 || s.charCodeAt(n - 1) !== 90) return null;
  if (s.charCodeAt(4) !== 45 || s.charCodeAt(7) !== 45 || s.charCodeAt(10) !== 84 || s.charCodeAt(13) !== 58 || s.charCodeAt(16) !== 58) return null;
  for (const i of [0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18]) if (!isDigit(s.charCodeAt(i))) return null;
  let nanos = 0;
  let digits = 0;
  if (n > 20) {
    if (s.charCodeAt(19) !== 46) return null;
    for (let i = 20; i < n - 1; i++) {
      const c = s.charCodeAt(i);
      if (!isDigit(c)) return null;
      nanos = nanos * 10 + c - 48;
      digits++;
    }
    for (let k = digits; k < 9; k++) nanos *= 10;
  }
  const hour = d2(s, 11);
  const minute = d2(s, 14);
  const second = d2(s, 17);
  if (hour > 23 || minute > 59 || second > 59) return null;
  // Most times share the day of the one before: its date is checked and counted once.
  if (!s.startsWith(lastDay)) {
    const year = d2(s, 0) * 100 + d2(s, 2);
    const month = d2(s, 5);
    const day = d2(s, 8);
    // Years before 100 are left as text: Date.UTC reads them as 1900–1999.
    if (year < 100 || month < 1 || month > 12 || day < 1) return null;
    const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
    if (day > DAYS[month - 1] + (month === 2 && leap ? 1 : 0)) return null;
    lastDay = s.slice(0, 11);
    lastDaySeconds = Date.UTC(year, month - 1, day) / 1000;
  }
  return { seconds: lastDaySeconds + hour * 3600 + minute * 60 + second, nanos, digits };
}

// The day of the last time written back, and its "YYYY-MM-DDT".
let textDay = NaN;
let textDayText = "";
const two = (n: number) => (n < 10 ? "0" + n : String(n));

/** The text canonicalTime read. */
export function timeTextOf(seconds: number, nanos: number, digits: number): string {
  const day = Math.floor(seconds / 86400);
  if (day !== textDay) {
    textDay = day;
    textDayText = new Date(day * 86400000).toISOString().slice(0, 11);
  }
  const rest = seconds - day * 86400;
  const base = textDayText + two(Math.floor(rest / 3600)) + ":" + two(Math.floor(rest / 60) % 60) + ":" + two(rest % 60);
  if (digits === 0) return base + "Z";
  return base + "." + String(nanos).padStart(9, "0").slice(0, digits) + "Z";
}

export class RowTable {
  readonly width: number;
  length = 0;
  private capacity = 0;
  private readonly cols: Column[];
  /** Bytes of the typed arrays, and of what the cells hold beside them. */
  private fixed = 0;
  private held = 0;

  constructor(width: number) {
    this.width = width;
    this.capacity = 256;
    this.cols = Array.from({ length: width }, () => new Column(this.capacity));
    this.fixed = this.capacity * width;
  }

  /** Bytes the table takes, as counted against the page's budget. */
  get bytes(): number {
    return this.fixed + this.held;
  }

  /**
   * Makes room for more rows: twice as many, or as many as `room` (the bytes the whole table may
   * take) leaves; false when that is less than an eighth more, which is not worth copying every
   * column for.
   */
  private grow(room: number): boolean {
    let cap = this.capacity * 2;
    const fits = Math.floor((room - this.held) / (this.fixed / this.capacity));
    if (fits < cap) cap = fits;
    if (cap < this.capacity + Math.max(1, this.capacity >> 3)) return false;
    let fixed = 0;
    for (const c of this.cols) {
      c.kinds = grown(c.kinds, cap, (n) => new Uint8Array(n));
      fixed += cap;
      if (c.nums) {
        c.nums = grown(c.nums, cap, (n) => new Float64Array(n));
        fixed += cap * 8;
      }
      if (c.nanos) {
        c.nanos = grown(c.nanos, cap, (n) => new Int32Array(n));
        c.digits = grown(c.digits!, cap, (n) => new Uint8Array(n));
        fixed += cap * 5;
      }
    }
    this.capacity = cap;
    this.fixed = fixed;
    return true;
  }

  private numsOf(c: Column): Float64Array {
    if (!c.nums) {
      c.nums = new Float64Array(this.capacity);
      this.fixed += this.capacity * 8;
    }
    return c.nums;
  }

  /**
   * Adds a row; returns the bytes it added (with the arrays' growth it needed), or null when the
   * table would need more than `room` bytes to take it.
   */
  append(row: readonly unknown[], room = Infinity): number | null {
    const before = this.bytes;
    if (this.length === this.capacity && !this.grow(room)) return null;
    const i = this.length;
    for (let k = 0; k < this.width; k++) {
      const c = this.cols[k];
      const v = row[k];
      if (v === null || v === undefined) {
        c.kinds[i] = Cell.Null;
      } else if (typeof v === "number") {
        c.kinds[i] = Cell.Number;
        this.numsOf(c)[i] = v;
      } else if (typeof v === "string") {
        const t = v.length >= 20 && v.length <= 30 ? canonicalTime(v) : null;
        if (t) {
          c.kinds[i] = Cell.Time;
          this.numsOf(c)[i] = t.seconds;
          if (!c.nanos) {
            c.nanos = new Int32Array(this.capacity);
            c.digits = new Uint8Array(this.capacity);
            this.fixed += this.capacity * 5;
          }
          c.nanos[i] = t.nanos;
          c.digits![i] = t.digits;
        } else {
          c.kinds[i] = Cell.String;
          this.putString(c, i, v);
        }
      } else if (v === true) c.kinds[i] = Cell.True;
      else if (v === false) c.kinds[i] = Cell.False;
      else {
        c.kinds[i] = Cell.Other;
        (c.other ??= new Map()).set(i, v);
        this.held += v instanceof ExactNumber ? stringBytes(v.text) + 32 : 2 * safeLength(v) + 64;
      }
    }
    this.length = i + 1;
    return this.bytes - before;
  }

  private putString(c: Column, i: number, v: string): void {
    if (!c.strs) c.strs = [];
    const strs = c.strs;
    while (strs.length < i) {
      strs.push(undefined);
      this.held += SLOT;
    }
    let s = v;
    if (v.length <= SHARED_LENGTH) {
      const shared = (c.shared ??= new Map());
      const known = shared.get(v);
      if (known !== undefined) s = known;
      else {
        if (shared.size < SHARED_MAX) shared.set(v, v);
        this.held += stringBytes(v);
      }
    } else this.held += stringBytes(v);
    strs.push(s);
    this.held += SLOT;
  }

  kind(i: number, c: number): Cell {
    return this.cols[c].kinds[i] as Cell;
  }

  /** The number of a Number cell, or the second of a Time cell. */
  number(i: number, c: number): number {
    return this.cols[c].nums![i];
  }

  /** The nanosecond of a Time cell's second. */
  nanos(i: number, c: number): number {
    return this.cols[c].nanos![i];
  }

  cell(i: number, c: number): unknown {
    const col = this.cols[c];
    if (i < 0 || i >= this.length || !col) return undefined;
    switch (col.kinds[i]) {
      case Cell.Null:
        return null;
      case Cell.Number:
        return col.nums![i];
      case Cell.String:
        return col.strs![i];
      case Cell.True:
        return true;
      case Cell.False:
        return false;
      case Cell.Time:
        return timeTextOf(col.nums![i], col.nanos![i], col.digits![i]);
      default:
        return col.other!.get(i);
    }
  }

  /** Row i as an array (made now), or undefined past the end. */
  at(i: number): Row | undefined {
    if (i < 0 || i >= this.length) return undefined;
    const row: unknown[] = new Array(this.width);
    for (let c = 0; c < this.width; c++) row[c] = this.cell(i, c);
    return row as Row;
  }
}

function safeLength(v: unknown): number {
  try {
    return JSON.stringify(v)?.length ?? 0;
  } catch {
    return 0;
  }
}
