// Query tabs: runs, the workspace they come back from, closing all tabs, and a long run that
// ends while the page is out of sight.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, callsOf, fakeCore } from "../fake_core";
import { activeTabId, closeAllTabs, closeTab, flushTabs, lastRun, openQueryTab, restoreTabs, runQuery, setContent, setTarget, tabs } from "../../../src/stores/tabs";
import { connections } from "../../../src/stores/connections";
import { settings } from "../../../src/stores/settings";
import { connectionConfig, emptyStores } from "../fixtures";

beforeEach(emptyStores);

beforeEach(() => {
  tabs.value = [];
  settings.value = null;
});

describe("query tabs", () => {
  const answer = {
    results: [{ series: [
      { name: "cpu", columns: ["time", "mean"], values: [["2024-01-01T00:00:00Z", 1.5], ["2024-01-01T00:10:00Z", null]], tags: { host: "a" } },
      { name: "cpu", columns: ["time", "mean"], values: [["2024-01-01T00:00:00Z", 2]], tags: { host: "b" } },
    ], error: null }],
    executionTime: 7, rowCount: 3, error: null, sqlType: "SELECT_GROUP",
    data: [["cpu", "a", "2024-01-01T00:00:00Z", 1.5]], columns: ["name", "host", "time", "mean"],
  };

  it("text still waiting for its pause is sent at once when the page goes away", async () => {
    const core = fakeCore({ save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null });
    const tab = openQueryTab({ title: "q" });
    const before = callsOf(core, "save_tab_to_workspace").length;
    setContent(tab, "SELECT 1");
    expect(callsOf(core, "save_tab_to_workspace").length).toBe(before);
    flushTabs();
    expect(callsOf(core, "save_tab_to_workspace").slice(before)).toMatchObject([{ tabId: tab.id, content: "SELECT 1" }]);
    flushTabs();
    expect(callsOf(core, "save_tab_to_workspace").length).toBe(before + 1);
  });

  it("a run keeps every series with its tags and reports rows and time", async () => {
    const core = fakeCore({ execute_query: () => answer, save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null });
    const tab = openQueryTab({ title: "q", connectionId: "c", database: "db" });
    await runQuery(tab, "  SELECT mean(v) FROM cpu GROUP BY host  ", "no connection");
    expect(callsOf(core, "execute_query")[0]).toEqual({ request: { connectionId: "c", database: "db", query: "SELECT mean(v) FROM cpu GROUP BY host" }, form: "series" });
    const r = tab.result.value!;
    expect(r.series.map((s) => s.tags)).toEqual([{ host: "a" }, { host: "b" }]);
    expect(r.series[0].rows.at(1)?.[1]).toBeNull();
    expect(r.rowCount).toBe(3);
    expect(lastRun.value).toMatchObject({ rows: 3, ms: 7, ok: true });
    expect(tab.error.value).toBeNull();
  });

  it("a refusal is shown as the core words it", async () => {
    const refusal = "查询验证失败: DROP语句已被禁用\n\n原因：为了保护数据安全，DROP操作默认被禁用。";
    fakeCore({ execute_query: () => new CoreError(refusal), save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null });
    const tab = openQueryTab({ title: "q", connectionId: "c" });
    await runQuery(tab, "DROP MEASUREMENT cpu", "no connection");
    expect(tab.error.value).toBe(refusal);
    expect(tab.result.value).toBeNull();
    expect(lastRun.value?.ok).toBe(false);
  });

  it("a statement error inside the answer is shown when no series came back", async () => {
    fakeCore({
      execute_query: () => ({ results: [{ series: null, error: "error parsing query" }], executionTime: 1, rowCount: 0, error: null }),
      save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null,
    });
    const tab = openQueryTab({ title: "q", connectionId: "c" });
    await runQuery(tab, "SELEC", "no connection");
    expect(tab.error.value).toBe("error parsing query");
  });

  it("without a connection nothing is sent", async () => {
    const core = fakeCore({ save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null });
    const tab = openQueryTab({ title: "q" });
    await runQuery(tab, "SELECT 1", "choose a connection");
    expect(tab.error.value).toBe("choose a connection");
    expect(callsOf(core, "execute_query")).toHaveLength(0);
  });

  it("tabs come back in the order the store keeps them, screens among queries, each with its time range", async () => {
    const row = (id: string, title: string, over = {}) => ({ id, title, content: "", tab_type: "query", created_at: "", updated_at: "", database: null, connection_id: "c", table_name: null, ...over });
    fakeCore({
      get_workspace_tabs: () => [
        row("tab-2", "b", { params: '{"range":{"kind":"quick","quick":"6h"}}' }),
        row("screen:dashboards", "Ops", { tab_type: "screen", content: '{"screen":"dashboards","params":{}}', connection_id: null }),
        row("tab-1", "a", { database: "d", params: "{not json" }),
      ],
      get_active_workspace_tab: () => "tab-1",
    });
    await restoreTabs();
    expect(tabs.value.map((x) => x.title.value)).toEqual(["b", "Ops", "a"]);
    expect(activeTabId.value).toBe("tab-1");
    expect(tabs.value[2].database.value).toBe("d");
    expect(tabs.value[0].params.value).toEqual({ range: { kind: "quick", quick: "6h" } });
    // What cannot be read is no choice at all.
    expect(tabs.value[2].params.value).toEqual({});
  });

  it("the store learns of tabs in the order they were opened, whichever answer comes first, and never of a closed one again", async () => {
    const held: (() => void)[] = [];
    const core = fakeCore({
      // The first save of the first tab is slow to be answered.
      save_tab_to_workspace: (a) => (held.length === 0 ? new Promise((r) => held.push(() => r(a.tabId))) : a.tabId),
      remove_tab_from_workspace: () => null,
      set_active_workspace_tab: () => null,
    });
    const first = openQueryTab({ title: "first" });
    const second = openQueryTab({ title: "second" });
    closeTab(second.id);
    openQueryTab({ title: "third" });
    await vi.waitFor(() => expect(held).toHaveLength(1));
    // Nothing overtakes the first tab's save while it is held.
    expect(callsOf(core, "save_tab_to_workspace").map((a) => a.title)).toEqual(["first"]);
    held[0]();
    await vi.waitFor(() => expect(core.calls.filter((c) => c.command !== "set_active_workspace_tab")).toHaveLength(4));
    expect(core.calls.filter((c) => c.command !== "set_active_workspace_tab").map((c) => `${c.command === "remove_tab_from_workspace" ? "remove" : "save"} ${c.args.title ?? c.args.tabId}`)).toEqual([
      "save first",
      "save second",
      `remove ${second.id}`,
      "save third",
    ]);
    expect(first.id < second.id).toBe(true);
  });

  it("a tab given a connection afterwards runs where that connection's statements run", async () => {
    fakeCore({ save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null, execute_query: () => answer });
    connections.value = [
      connectionConfig("one", { database: "ld" }),
      connectionConfig("two", { version: "2.x", v2Config: { apiToken: "t", organization: "o", bucket: "metrics", v1CompatibilityApi: false } as never }),
      connectionConfig("three", { dbType: "iotdb", database: "root.sg" }),
    ];
    const tab = openQueryTab({ title: "q" });
    expect(tab.database.value).toBeNull();
    for (const [id, target] of [["one", "ld"], ["two", "metrics"], ["three", "root.sg"]]) {
      setTarget(tab, id, null);
      expect(tab.database.value).toBe(target);
    }
    // A database chosen for the tab stays, and one cleared on the same connection stays cleared.
    setTarget(tab, "one", "other");
    expect(tab.database.value).toBe("other");
    setTarget(tab, "one", null);
    expect(tab.database.value).toBeNull();
  });

  it("a screen tab is kept with its screen and what it shows, and comes back after a reload", async () => {
    const stored: Record<string, unknown>[] = [];
    fakeCore({
      save_tab_to_workspace: (a) => (stored.push(a), a.tabId),
      set_active_workspace_tab: () => null,
      remove_tab_from_workspace: () => null,
    });
    const { openScreenTab, closeTab } = await import("../../../src/stores/tabs");
    openScreenTab("dashboard", "Ops", { id: "d1" }, "d1");
    // Sent in its turn, after the saves before it.
    await vi.waitFor(() => expect(stored).toHaveLength(1));
    expect(stored).toEqual([expect.objectContaining({ tabId: "screen:dashboard:d1", tabType: "screen", content: '{"screen":"dashboard","params":{"id":"d1"}}' })]);
    tabs.value = [];
    const row = (id: string, content: string) => ({ id, title: "Ops", content, tab_type: "screen", created_at: "", updated_at: "", database: null, connection_id: null, table_name: null });
    fakeCore({
      get_workspace_tabs: () => [row("screen:dashboard:d1", stored[0].content as string), row("screen:broken", "{not json")],
      get_active_workspace_tab: () => "screen:dashboard:d1",
      remove_tab_from_workspace: () => null,
      set_active_workspace_tab: () => null,
    });
    await restoreTabs();
    expect(tabs.value.map((x) => [x.id, x.kind, x.screen, x.params.value])).toEqual([["screen:dashboard:d1", "screen", "dashboard", { id: "d1" }]]);
    expect(activeTabId.value).toBe("screen:dashboard:d1");
    closeTab("screen:dashboard:d1");
    expect(tabs.value).toEqual([]);
  });

  it("a tab opened while the workspace was asked keeps what the person chose in it", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const later = new Promise((r) => (answer = r));
    const core = fakeCore({
      get_workspace_tabs: () => later,
      get_active_workspace_tab: () => "tab-1",
      save_tab_to_workspace: (a) => a.tabId,
      set_active_workspace_tab: () => null,
    });
    const restoring = restoreTabs();
    const mine = openQueryTab({ title: "mine" });
    mine.connectionId.value = "c";
    answer([
      { id: "tab-1", title: "a", content: "A", tab_type: "query", created_at: "", updated_at: "", database: null, connection_id: "c", table_name: null },
      { id: mine.id, title: "mine", content: "", tab_type: "query", created_at: "", updated_at: "", database: null, connection_id: null, table_name: null },
    ]);
    await restoring;
    expect(tabs.value.map((x) => x.title.value)).toEqual(["a", "mine"]);
    expect(tabs.value[1]).toBe(mine);
    expect(mine.connectionId.value).toBe("c");
    expect(activeTabId.value).toBe(mine.id);
    expect(callsOf(core, "get_workspace_tabs")).toHaveLength(1);
  });
});

describe("close all tabs", () => {
  it("empties the workspace when this window is the only one", async () => {
    const core = fakeCore({ save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null, get_all_windows: () => ["main"], clear_workspace: () => null });
    openQueryTab({ title: "a" });
    openQueryTab({ title: "b" });
    await closeAllTabs();
    expect(tabs.value).toEqual([]);
    expect(callsOf(core, "clear_workspace")).toHaveLength(1);
    expect(callsOf(core, "remove_tab_from_workspace")).toEqual([]);
  });
  it("beside a detached window removes only this page's tabs", async () => {
    const core = fakeCore({ save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null, get_all_windows: () => ["main", "detached-x"], remove_tab_from_workspace: () => null });
    const a = openQueryTab({ title: "a" });
    await closeAllTabs();
    expect(callsOf(core, "clear_workspace")).toEqual([]);
    expect(callsOf(core, "remove_tab_from_workspace")).toEqual([{ tabId: a.id }]);
  });
});

describe("a long run ended out of sight", () => {
  const answer = { results: [{ series: [{ name: "cpu", columns: ["time", "v"], values: [[1, 2]] }], error: null }], executionTime: 6000, rowCount: 1, error: null };
  const cases: [string, number, boolean, number][] = [
    ["long and hidden", 6000, true, 1],
    ["long but in sight", 6000, false, 0],
    ["short and hidden", 1000, true, 0],
  ];
  it.each(cases)("%s", async (_name, ms, hidden, notices) => {
    const core = fakeCore({ execute_query: () => answer, save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null, send_notification: () => null });
    const tab = openQueryTab({ title: "slow one", connectionId: "c" });
    let now = 1000;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => (now += ms / 2));
    const seen = Object.getOwnPropertyDescriptor(document, "hidden");
    Object.defineProperty(document, "hidden", { value: hidden, configurable: true });
    try {
      await runQuery(tab, "SELECT v FROM cpu", "no connection");
      await new Promise((r) => setTimeout(r, 0));
    } finally {
      clock.mockRestore();
      if (seen) Object.defineProperty(document, "hidden", seen);
      else delete (document as unknown as Record<string, unknown>).hidden;
    }
    const sent = callsOf(core, "send_notification");
    expect(sent).toHaveLength(notices);
    if (notices) expect(sent[0]).toMatchObject({ notification: { title: "slow one", notification_type: "query_completion" } });
  });
});
