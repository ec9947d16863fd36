// The import's reading of a measurement's fields: once the name has stayed the same for a moment,
// and never into a dialog that has moved on to another name.
import { afterEach, describe, expect, it, vi } from "vitest";
import { readFieldsSoon } from "../../../../src/areas/transfer/state";
import { callsOf, CoreError, fakeCore } from "../../fake_core";

const FIELDS = [{ name: "v", field_type: "float" }];

describe("reading a measurement's fields after a pause", () => {
  afterEach(() => vi.useRealTimers());

  it("asks once the name has stayed, and hands over the server's fields", async () => {
    vi.useFakeTimers();
    const core = fakeCore({ get_table_schema: () => ({ fields: FIELDS }) });
    const seen: unknown[] = [];
    readFieldsSoon("c", "db", "cpu", (f) => seen.push(f));
    await vi.advanceTimersByTimeAsync(200);
    expect(callsOf(core, "get_table_schema")).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    expect(callsOf(core, "get_table_schema").map((a) => [a.connectionId, a.database, a.measurement])).toEqual([["c", "db", "cpu"]]);
    expect(seen).toEqual([FIELDS]);
  });

  it.each([
    ["cancelled before the pause ends, it asks nothing", 100, 0],
    ["cancelled while the answer is on its way, it hands nothing over", 300, 1],
  ])("%s", async (_, cancelAt, asked) => {
    vi.useFakeTimers();
    let answer: (v: unknown) => void = () => undefined;
    const core = fakeCore({ get_table_schema: () => new Promise((r) => (answer = r)) });
    const seen: unknown[] = [];
    const cancel = readFieldsSoon("c", "db", "cpu", (f) => seen.push(f));
    await vi.advanceTimersByTimeAsync(cancelAt);
    cancel();
    answer({ fields: FIELDS });
    await vi.advanceTimersByTimeAsync(1000);
    expect(callsOf(core, "get_table_schema").length).toBe(asked);
    expect(seen).toEqual([]);
  });

  it("leaves the fields unknown when the server refuses", async () => {
    vi.useFakeTimers();
    fakeCore({ get_table_schema: () => new CoreError("measurement not found") });
    const seen: unknown[] = [];
    readFieldsSoon("c", "db", "cpu", (f) => seen.push(f));
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toEqual([]);
  });
});
