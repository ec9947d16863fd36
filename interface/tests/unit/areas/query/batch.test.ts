// Run all: each statement's own state, stopping the run under way, and the outcome kept.
import { beforeEach, describe, expect, it } from "vitest";
import { Api, setApi } from "../../../../src/core/api";
import { Channel, type Fetcher } from "../../../../src/core/channel";
import { connections } from "../../../../src/stores/connections";
import { lastRun, openQueryTab, tabs } from "../../../../src/stores/tabs";
import { batchOf, batchRunning, renumber, runBatch, stopBatch } from "../../../../src/areas/query/batch";
import { splitStatements } from "../../../../src/areas/query/statements";
import { connectionConfig } from "../../fixtures";

interface Sent {
  queries: string[];
  signal: AbortSignal | null;
  answer: (rows: number) => void;
  refuse: (text: string) => void;
}

/** A core whose execute_batch_queries answers only when the test says, and honours an abort as a browser does. */
function holdingCore() {
  const sent: Sent[] = [];
  let arrived: (() => void) | null = null;
  const fetcher: Fetcher = (url, init) => {
    const command = decodeURIComponent(url.split("/ipc/")[1].split("?")[0]);
    if (command !== "execute_batch_queries") return Promise.resolve(new Response(JSON.stringify(command === "save_tab_to_workspace" ? "t" : null)));
    const args = JSON.parse(String(init.body)) as { request: { queries: string[] } };
    return new Promise((resolve, reject) => {
      init.signal?.addEventListener("abort", () => reject(new DOMException("The user aborted a request.", "AbortError")));
      sent.push({
        queries: args.request.queries,
        signal: init.signal ?? null,
        answer: (rows) => resolve(new Response(JSON.stringify([{ results: [], executionTime: 2, rowCount: rows, error: null }]))),
        refuse: (text) => resolve(new Response(JSON.stringify(text), { status: 400 })),
      });
      arrived?.();
    });
  };
  setApi(new Api(new Channel({ origin: "http://127.0.0.1:1", token: "tok", window: "main" }, fetcher, () => ({ onopen: null, onclose: null, onmessage: null, close() {} }))));
  /** The `n`th statement sent (from 1), once it is. */
  const nth = async (n: number): Promise<Sent> => {
    while (sent.length < n) await new Promise<void>((r) => (arrived = r));
    return sent[n - 1];
  };
  return { sent, nth };
}

const states = (tabId: string) => batchOf(tabId).value?.steps.map((s) => s.state);

beforeEach(() => {
  tabs.value = [];
  lastRun.value = null;
  connections.value = [connectionConfig("a", { name: "east", database: "ld" })];
});

describe("Run all", () => {
  const statements = splitStatements("SELECT 1;\nSELECT 2;\nSELECT 3");

  it("sends the statements one at a time and says what became of each", async () => {
    const core = holdingCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const run = runBatch(tab, statements, "none");
    (await core.nth(1)).answer(4);
    // The second is sent only once the first answered, and the first already says so.
    const second = await core.nth(2);
    expect(states(tab.id)).toEqual(["done", "running", "waiting"]);
    expect(batchRunning(tab.id)).toBe(true);
    second.answer(0);
    (await core.nth(3)).answer(1);
    await run;
    expect(core.sent.map((s) => s.queries)).toEqual([["SELECT 1"], ["SELECT 2"], ["SELECT 3"]]);
    const kept = batchOf(tab.id).value!;
    expect({ running: kept.running, stopped: kept.stopped, states: states(tab.id), rows: kept.steps.map((s) => s.result?.rowCount) }).toEqual({
      running: false,
      stopped: false,
      states: ["done", "done", "done"],
      rows: [4, 0, 1],
    });
    expect(lastRun.value).toMatchObject({ rows: 5, ok: true });
  });

  it("stops at a refusal, naming the statement by its place in the whole run", async () => {
    const core = holdingCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const run = runBatch(tab, statements, "none");
    (await core.nth(1)).answer(1);
    (await core.nth(2)).refuse("第 1 条查询执行失败: boom");
    await run;
    expect(core.sent).toHaveLength(2);
    expect(states(tab.id)).toEqual(["done", "failed", "skipped"]);
    expect(batchOf(tab.id).value!.steps[1].error).toBe("第 2 条查询执行失败: boom");
    expect(lastRun.value?.ok).toBe(false);
  });

  it("is stopped while a statement runs: its request goes away and the rest never leave", async () => {
    const core = holdingCore();
    const tab = openQueryTab({ title: "q", connectionId: "a" });
    const run = runBatch(tab, statements, "none");
    (await core.nth(1)).answer(1);
    const second = await core.nth(2);
    expect(stopBatch(tab.id)).toBe(true);
    await run;
    expect(second.signal?.aborted).toBe(true);
    expect(core.sent).toHaveLength(2);
    const kept = batchOf(tab.id).value!;
    expect({ running: kept.running, stopped: kept.stopped, states: states(tab.id) }).toEqual({
      running: false,
      stopped: true,
      states: ["done", "stopped", "skipped"],
    });
    // Nothing left to stop.
    expect(stopBatch(tab.id)).toBe(false);
  });

  it("without a connection says so and sends nothing", async () => {
    const core = holdingCore();
    const tab = openQueryTab({ title: "q" });
    await runBatch(tab, statements, "no connection");
    expect(core.sent).toHaveLength(0);
    expect(batchOf(tab.id).value).toMatchObject({ running: false, error: "no connection" });
  });
});

describe("renumber", () => {
  it.each([
    ["第 1 条查询执行失败: boom", 3, "第 3 条查询执行失败: boom"],
    ["第 1 条INSERT语句执行失败: x", 12, "第 12 条INSERT语句执行失败: x"],
    ["Query 1 failed: boom", 2, "Query 2 failed: boom"],
    ["Statement 1: InfluxDB has no UPDATE statement", 4, "Statement 4: InfluxDB has no UPDATE statement"],
    // A refusal that names no statement is left as it is.
    ["连接不存在", 2, "连接不存在"],
  ])("%s as statement %i", (error, n, want) => expect(renumber(error, n)).toBe(want));
});
