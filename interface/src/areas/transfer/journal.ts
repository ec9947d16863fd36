// What an import knew of itself when its page went away. The page sends an import in parts, so
// a reload or a closed tab ends it between parts: before each part the page notes in the
// browser's storage how far it got, and the next page tells the person what was stored, what
// failed, which part was on its way to the server and what was never sent.

/** One unfinished import as the page left it. */
export interface ImportEntry {
  id: string;
  file: string;
  database: string;
  measurement: string;
  total: number;
  /** Rows answered so far, stored or failed. */
  done: number;
  imported: number;
  failed: number;
  /** Rows of the part that was sent and not yet answered. */
  sending: number;
  started: string;
  /** The page that runs it, and when it last wrote here (ms since 1970). */
  page: string;
  updated: number;
  /** Set when that page went away. */
  left?: boolean;
}

/** The part of `Storage` the journal needs, so that a test can hand it a map. */
export interface KeptText {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const KEY = "quorvanta.unfinishedImports";
// Only the latest few are told about.
const MAX_ENTRIES = 20;
// An entry whose page neither wrote to it nor said it was leaving for this long is taken as left
// (a page that crashed says nothing).
const SILENT_MS = 10 * 60 * 1000;

/** This page's name in the journal: another page of the same browser runs its own imports. */
export const thisPage = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

function browserStorage(): KeptText | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

function read(store: KeptText): ImportEntry[] {
  try {
    const v: unknown = JSON.parse(store.getItem(KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((e): e is ImportEntry => !!e && typeof e === "object" && typeof (e as ImportEntry).id === "string") : [];
  } catch {
    return [];
  }
}

function write(store: KeptText, entries: ImportEntry[]): void {
  try {
    if (entries.length === 0) store.removeItem(KEY);
    else store.setItem(KEY, JSON.stringify(entries.slice(-MAX_ENTRIES)));
  } catch {
    // A full or refused storage only costs the next page's notice.
  }
}

/** Notes (or updates) an import that is under way. */
export function noteImport(entry: ImportEntry, store: KeptText | null = browserStorage()): void {
  if (!store) return;
  write(store, [...read(store).filter((e) => e.id !== entry.id), entry]);
}

// Set once the page is going away: its requests then end with the page, and an import that ends
// that way was not seen to its end.
let leaving = false;

/** Forgets an import that ended while its page was there to show the outcome. */
export function forgetImport(id: string, store: KeptText | null = browserStorage()): void {
  if (!store || leaving) return;
  write(store, read(store).filter((e) => e.id !== id));
}

/** Marks this page's imports as left behind: the page is going away. */
export function leavePage(page: string = thisPage, store: KeptText | null = browserStorage()): void {
  if (page === thisPage) leaving = true;
  if (!store) return;
  const entries = read(store);
  if (entries.some((e) => e.page === page)) write(store, entries.map((e) => (e.page === page ? { ...e, left: true } : e)));
}

/** The imports other pages left unfinished, oldest first; they leave the journal. Imports that
 *  another open page still runs stay. */
export function takeUnfinished(now = Date.now(), page: string = thisPage, store: KeptText | null = browserStorage()): ImportEntry[] {
  if (!store) return [];
  const entries = read(store);
  const gone = (e: ImportEntry) => e.page !== page && (e.left === true || now - e.updated > SILENT_MS);
  const taken = entries.filter(gone);
  if (taken.length) write(store, entries.filter((e) => !gone(e)));
  return taken;
}

/** The rows of an unfinished import that were never sent. */
export function unsent(e: ImportEntry): number {
  return Math.max(0, e.total - e.done - e.sending);
}
