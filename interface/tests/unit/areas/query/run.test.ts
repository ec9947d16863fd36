// A query tab's run: stopping it, and the question before a DELETE or DROP.
import { beforeEach, describe, expect, it } from "vitest";
import { Api, setApi } from "../../../../src/core/api";
import { Channel, type Fetcher } from "../../../../src/core/channel";
import { connections } from "../../../../src/stores/connections";
import { lastRun, openQueryTab, runQuery, tabLabel, tabs } from "../../../../src/stores/tabs";
import { needsConfirmation, stopRun } from "../../../../src/areas/query/run";
import type { ConnectionConfig } from "../../../../src/core/types";
import { connectionConfig } from "../../fixtures";

const conn = connectionConfig;

/** A core whose execute_query answers only when `release` is called, and honours the fetch's abort as a browser does. */
function holdingCore() {
  const seen: { command: string; signal: AbortSignal | null }[] = [];
  let release: (() => void) | null = null;
  const fetcher: Fetcher = (url, init) => {
    const command = decodeURIComponent(url.split("/ipc/")[1].split("?")[0]);
    seen.push({ command, signal: init.signal ?? null });
    if (command !== "execute_query") return Promise.resolve(new Response(JSON.stringify(command === "save_tab_to_workspace" ? "t" : null)));
    return new Promise((resolve, reject) => {
      init.signal?.addEventListener("abort", () => reject(new DOMException("The user aborted a request.", "AbortError")));
      release = () => resolve(new Response(JSON.stringify({ results: [], executionTime: 3, rowCount: 0, error: null })));
    });
  };
  setApi(new Api(new Channel({ origin: "http://127.0.0.1:1", token: "tok", window: "main" }, fetcher, () => ({ onopen: null, onclose: null, onmessage: null, close() {} }))));
  return { seen, release: () => release?.() };
}

beforeEach(() => {
  tabs.value = [];
  lastRun.value = null;
  connections.value = [conn("a", { name: "east", database: "ld" }), conn("b", { name: "west" })];
});

describe("confirmation before removing data", () => {
  const c = (over = {}) => ({ allow_delete_statements: true, allow_drop_statements: true, require_confirmation_for_delete: true, require_confirmation_for_drop: true, ...over });
  it.each([
    ["  drop measurement cpu", c(), true],
    ["DELETE FROM cpu", c(), true],
    ["DROP DATABASE x", c({ require_confirmation_for_drop: false }), false],
    // Refused by the core anyway: nothing to confirm.
    ["DROP DATABASE x", c({ allow_drop_statements: false }), false],
    ["SELECT * FROM cpu", c(), false],
  ])("%s", (text, controller, expected) => {
    expect(needsConfirmation(text, controller)).toBe(expected);
  });
});

describe("stopping a run", () => {
  it("abandons the call at once and the tab says stopped, not failed", async () => {
    const core = holdingCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const run = runQuery(tab, "SELECT * FROM cpu", "no connection");
    await Promise.resolve();
    expect(tab.running.value).toBe(true);
    expect(stopRun(tab.id)).toBe(true);
    await run;
    expect(core.seen.find((c) => c.command === "execute_query")?.signal?.aborted).toBe(true);
    expect({ running: tab.running.value, stopped: tab.stopped.value, error: tab.error.value, result: tab.result.value }).toEqual({
      running: false,
      stopped: true,
      error: null,
      result: null,
    });
    expect(tab.ran.value).toBe("SELECT * FROM cpu");
    expect(stopRun(tab.id)).toBe(false);
  });

  it("a stop without a tab reaches the active tab; a later run clears the stopped state", async () => {
    const core = holdingCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const first = runQuery(tab, "SELECT 1 FROM cpu", "");
    stopRun();
    await first;
    expect(tab.stopped.value).toBe(true);
    const second = runQuery(tab, "SELECT 2 FROM cpu", "");
    expect(tab.stopped.value).toBe(false);
    await Promise.resolve();
    core.release();
    await second;
    expect({ stopped: tab.stopped.value, error: tab.error.value, rows: tab.result.value?.rowCount }).toEqual({ stopped: false, error: null, rows: 0 });
  });

  it("a stop of any tab's run reaches a tab in the background, which the active tab's stop leaves running", async () => {
    holdingCore();
    const busy = openQueryTab({ title: "busy", connectionId: "a" });
    const run = runQuery(busy, "SELECT 1 FROM cpu", "");
    const idle = openQueryTab({ title: "idle", connectionId: "a" });
    expect(tabs.value.map((t) => t.id)).toContain(idle.id);
    expect(stopRun()).toBe(false);
    expect(busy.running.value).toBe(true);
    expect(stopRun(null, true)).toBe(true);
    await run;
    expect({ busy: busy.stopped.value, idle: idle.stopped.value }).toEqual({ busy: true, idle: false });
    expect(stopRun(null, true)).toBe(false);
  });

  it("stopping a tab that runs nothing does nothing", () => {
    holdingCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    expect(stopRun(tab.id)).toBe(false);
    expect(stopRun("no-such-tab")).toBe(false);
    expect(tab.stopped.value).toBe(false);
  });
});

/** A core whose execute_query answers in lines, each piece sent when the test says. */
function linesCore() {
  const enc = new TextEncoder();
  let ctl: ReadableStreamDefaultController<Uint8Array> | null = null;
  const sent: { cancelled: boolean } = { cancelled: false };
  const fetcher: Fetcher = (url) => {
    const command = decodeURIComponent(url.split("/ipc/")[1].split("?")[0]);
    if (command !== "execute_query") return Promise.resolve(new Response(JSON.stringify(command === "save_tab_to_workspace" ? "t" : null)));
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (ctl = c), cancel: () => void (sent.cancelled = true) });
    return Promise.resolve(new Response(body, { headers: { "Content-Type": "application/x-ndjson; charset=utf-8" } }));
  };
  setApi(new Api(new Channel({ origin: "http://127.0.0.1:1", token: "tok", window: "main" }, fetcher, () => ({ onopen: null, onclose: null, onmessage: null, close() {} }))));
  const settle = () => new Promise((r) => setTimeout(r, 5));
  return {
    sent,
    send: async (...lines: object[]) => {
      ctl!.enqueue(enc.encode(lines.map((l) => JSON.stringify(l) + "\n").join("")));
      await settle();
    },
    close: async () => (ctl!.close(), settle()),
  };
}

const head = { series: { statement: 0, name: "seq", tags: null, columns: ["time", "n"] } };
const batch = (from: number, n: number) => ({ values: Array.from({ length: n }, (_, i) => ["2024-01-01T00:00:00Z", from + i]) });

describe("an answer read as it comes", () => {
  it("shows the first rows and a growing count before the answer ends", async () => {
    const core = linesCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const run = runQuery(tab, "SELECT n FROM seq", "");
    await new Promise((r) => setTimeout(r, 5));
    await core.send(head, batch(0, 3));
    expect({ running: tab.running.value, rows: tab.result.value?.series[0].rows.length, done: tab.result.value?.answer?.done }).toEqual({ running: true, rows: 3, done: false });
    await core.send(batch(3, 2), { end: { rowCount: 5, executionTime: 2, sqlType: "SELECT", statements: 1 } });
    await core.close();
    await run;
    expect({ rows: tab.result.value?.series[0].rows.length, count: tab.result.value?.rowCount, done: tab.result.value?.answer?.done, error: tab.error.value }).toEqual({ rows: 5, count: 5, done: true, error: null });
    expect(lastRun.value).toMatchObject({ rows: 5, ok: true });
  });

  it("a stop keeps the rows that came and ends the body; a body cut off says so", async () => {
    const core = linesCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const run = runQuery(tab, "SELECT n FROM seq", "");
    await new Promise((r) => setTimeout(r, 5));
    await core.send(head, batch(0, 4));
    expect(stopRun(tab.id)).toBe(true);
    await run;
    expect({ stopped: tab.stopped.value, error: tab.error.value, rows: tab.result.value?.series[0].rows.length, cancelled: core.sent.cancelled }).toEqual({ stopped: true, error: null, rows: 4, cancelled: true });

    const cut = linesCore();
    const again = runQuery(tab, "SELECT n FROM seq", "");
    await new Promise((r) => setTimeout(r, 5));
    await cut.send(head, batch(0, 2));
    await cut.close();
    await again;
    expect({ stopped: tab.stopped.value, cut: tab.result.value?.answer?.cut, rows: tab.result.value?.answer?.received, ok: lastRun.value?.ok }).toEqual({ stopped: false, cut: true, rows: 2, ok: false });
  });

  it("a failure before any row is the tab's error in the page's words", async () => {
    const core = linesCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const run = runQuery(tab, "SELECT n FROM seq", "");
    await new Promise((r) => setTimeout(r, 5));
    await core.send({ failed: { text: "server went away", stopped: false } });
    await core.close();
    await run;
    expect({ error: tab.error.value, result: tab.result.value?.series.length }).toEqual({ error: "server went away", result: 0 });
  });
});

describe("a new tab's database", () => {
  const cases: [string, Partial<ConnectionConfig>, string | null | undefined, string | null][] = [
    ["a 1.x database", { database: "ld", retentionPolicy: "autogen" }, undefined, "ld"],
    ["a 2.x bucket", { version: "2.x", database: null, v2Config: { apiToken: "t", organization: "o", bucket: "metrics", v1CompatibilityApi: false } }, undefined, "metrics"],
    ["an IoTDB storage group", { dbType: "iotdb", database: "root.sg" }, undefined, "root.sg"],
    ["the one the tree gives wins", { database: "ld" }, "other", "other"],
    ["none saved", { database: "  " }, undefined, null],
    ["an object store has none", { dbType: "object-storage", database: "bucket" }, undefined, null],
  ];
  it.each(cases)("%s", (_, over, given, want) => {
    holdingCore();
    connections.value = [conn("c", over)];
    const tab = openQueryTab({ title: "q", connectionId: "c", ...(given !== undefined ? { database: given } : {}) });
    expect(tab.database.value).toBe(want);
  });
});

describe("tab names", () => {
  it("add the connection's name only where two tabs of different connections read alike", () => {
    holdingCore();
    const a = openQueryTab({ title: "cpu", connectionId: "a" });
    const b = openQueryTab({ title: "cpu", connectionId: "b" });
    const a2 = openQueryTab({ title: "mem", connectionId: "a" });
    const a3 = openQueryTab({ title: "mem", connectionId: "a" });
    expect([a, b, a2, a3].map((t) => tabLabel(t))).toEqual(["cpu · east", "cpu · west", "mem", "mem"]);
  });
});
