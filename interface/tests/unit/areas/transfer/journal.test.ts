// What an import knew of itself when its page went away, and what the next page tells of it.
import { describe, expect, it } from "vitest";
import { importInParts } from "../../../../src/areas/transfer/model";
import { forgetImport, leavePage, noteImport, takeUnfinished, unsent } from "../../../../src/areas/transfer/journal";

describe("an import its page left unfinished", () => {
  const store = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
  };
  const entry = (id: string, page: string, updated: number) => ({ id, file: "a.csv", database: "db", measurement: "m", total: 1000, done: 500, imported: 490, failed: 10, sending: 250, started: "", page, updated });

  it("tells the next page how far the import got, what was on its way and what was never sent", async () => {
    const s = store();
    const noted: number[] = [];
    // The journal follows the parts as they go out: the last note is the part in flight.
    await importInParts(Array.from({ length: 7 }, (_, i) => [i]), 3, async (part) => ({ imported: part.length, failed: 0, rows_at_import_time: 0 }), {
      skipErrors: false,
      stop: () => false,
      progress: () => undefined,
      describe: String,
      sending: (p, rows) => {
        noted.push(p.done, rows);
        noteImport({ ...entry("i1", "old", 1000), total: 7, done: p.done, imported: p.imported, failed: p.failed, sending: rows }, s);
      },
    });
    expect(noted).toEqual([0, 3, 3, 3, 6, 1]);
    leavePage("old", s);
    const [left, ...rest] = takeUnfinished(2000, "new", s);
    expect(rest).toEqual([]);
    expect(left).toMatchObject({ id: "i1", done: 6, imported: 6, sending: 1, left: true });
    expect(unsent(left!)).toBe(0);
    expect(unsent(entry("x", "p", 0))).toBe(250);
    // Told once.
    expect(takeUnfinished(3000, "new", s)).toEqual([]);
  });

  it("leaves alone what another open page still runs, takes a page that went silent, and forgets an import whose page saw it end", () => {
    const s = store();
    noteImport(entry("live", "other", 1_000_000), s);
    noteImport(entry("crashed", "gone", 0), s);
    noteImport(entry("mine", "new", 1_000_000), s);
    noteImport(entry("ended", "other", 1_000_000), s);
    forgetImport("ended", s);
    expect(takeUnfinished(1_000_000 + 60_000, "new", s).map((e) => e.id)).toEqual(["crashed"]);
    expect(takeUnfinished(1_000_000 + 11 * 60_000, "new", s).map((e) => e.id)).toEqual(["live"]);
    s.setItem("quorvanta.unfinishedImports", "not json");
    expect(takeUnfinished(0, "new", s)).toEqual([]);
  });
});
