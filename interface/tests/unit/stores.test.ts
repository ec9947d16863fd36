import { beforeEach, describe, expect, it } from "vitest";
import { callsOf, CoreError, fakeCore } from "./fake_core";
import { connections, saveConnection, statuses, connect, duplicateOf } from "../../src/stores/connections";
import { children, nodeKey, toggle } from "../../src/stores/tree";
import { flushTabs, lastRun, openQueryTab, runQuery, setContent, tabs, restoreTabs, activeTabId } from "../../src/stores/tabs";
import { changeLanguage, defaultShortcuts, preferences, settings, shortcutFor } from "../../src/stores/settings";
import { setCatalogueLoader, t, language } from "../../src/stores/i18n";
import type { AppSettings, ConnectionConfig, TreeNode } from "../../src/core/types";

function conn(id: string, over: Partial<ConnectionConfig> = {}): ConnectionConfig {
  return {
    id, name: id, description: null, dbType: "influxdb", version: "1.x", host: "127.0.0.1", port: 8086,
    username: null, password: null, database: null, ssl: false, timeout: 30, connectionTimeout: 30, queryTimeout: 60,
    defaultQueryLanguage: "InfluxQL", proxyConfig: null, retentionPolicy: null, v2Config: null, driverConfig: null, ...over,
  };
}

function node(id: string, nodeType: string, metadata: Record<string, unknown> = {}): TreeNode {
  return { id, name: id, nodeType, parentId: null, isLeaf: false, isSystem: false, isExpandable: true, isExpanded: false, isLoading: false, metadata };
}

beforeEach(() => {
  connections.value = [];
  statuses.value = {};
  children.value = {};
  tabs.value = [];
  lastRun.value = null;
});

describe("connections store", () => {
  it("creates, then lists again with the statuses", async () => {
    const saved: ConnectionConfig[] = [];
    const core = fakeCore({
      create_connection: (a) => (saved.push(a.config as ConnectionConfig), (a.config as ConnectionConfig).id),
      get_connections: () => saved,
      get_all_connection_statuses: () => ({ a: { id: "a", status: "disconnected", last_connected: null, error: null, latency: null } }),
    });
    const id = await saveConnection(conn("a", { password: "pw" }), true);
    expect(id).toBe("a");
    expect(callsOf(core, "create_connection")[0].config).toMatchObject({ id: "a", password: "pw" });
    expect(connections.value.map((c) => c.id)).toEqual(["a"]);
    expect(statuses.value.a.status).toBe("disconnected");
  });

  it("connect shows connecting at once and the core's state afterwards; a refusal keeps its text", async () => {
    let state = "connected";
    fakeCore({
      connect_to_database: () => (state === "error" ? new CoreError("连接数据库失败: 连接被拒绝") : null),
      get_all_connection_statuses: () => ({ a: { id: "a", status: state, last_connected: null, error: null, latency: 5 } }),
    });
    const p = connect("a");
    expect(statuses.value.a.status).toBe("connecting");
    await p;
    expect(statuses.value.a.status).toBe("connected");
    state = "error";
    await expect(connect("a")).rejects.toThrow("连接数据库失败: 连接被拒绝");
  });

  it("what waits for the saved connections goes on once they are read, or at once when they are", async () => {
    const { connectionsLoaded, loaded } = await import("../../src/stores/connections");
    loaded.value = false;
    let done = false;
    const waiting = connectionsLoaded().then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    loaded.value = true;
    await waiting;
    expect(done).toBe(true);
    await connectionsLoaded();
  });

  it("a duplicate has its own id and name and no timestamps", () => {
    const d = duplicateOf(conn("a", { created_at: "2024-01-01T00:00:00Z" }), " copy");
    expect(d.id).not.toBe("a");
    expect(d.name).toBe("a copy");
    expect(d.created_at).toBeNull();
  });
});

describe("tree store", () => {
  it.each([
    ["a client that lists databases under the connection node", conn("c"), [], "connection"],
    ["an object store, whose buckets are the connection node's children", conn("s", { dbType: "object-storage" }), new CoreError("此操作暂不支持对象存储"), "connection"],
  ])("the connection's children for %s", async (_name, c, top, kind) => {
    const core = fakeCore({
      connect_to_database: () => null,
      get_all_connection_statuses: () => ({}),
      get_tree_nodes: () => top,
      get_tree_children: () => [node("x", "database")],
    });
    connections.value = [c];
    await toggle(c, null, true);
    expect(callsOf(core, "get_tree_children")[0]).toMatchObject({ connectionId: c.id, parentNodeId: c.id, nodeType: kind, metadata: null });
    const got = children.value[nodeKey(c.id, "")];
    expect(got.state === "ok" && got.nodes.map((n) => n.id)).toEqual(["x"]);
  });

  it("children of a node are asked for with its id, kind and metadata; a failure keeps the core's text", async () => {
    const core = fakeCore({
      get_tree_children: (a) => (a.nodeType === "measurement" ? new CoreError("获取树节点子节点失败: boom") : [node("f", "field")]),
    });
    const c = conn("c");
    statuses.value = { c: { id: "c", status: "connected", last_connected: null, error: null, latency: 1 } };
    const db = node("c/db_t", "database", { database: "t" });
    await toggle(c, db, true);
    expect(callsOf(core, "get_tree_children")[0]).toEqual({ connectionId: "c", parentNodeId: "c/db_t", nodeType: "database", metadata: { database: "t" } });
    const m = node("c/measurement_t_cpu", "measurement", { database: "t", measurement: "cpu" });
    await toggle(c, m, true);
    expect(children.value[nodeKey("c", m.id)]).toEqual({ state: "error", text: "获取树节点子节点失败: boom" });
  });

  it("an object-storage node is asked for with the kind it carries", async () => {
    const core = fakeCore({ get_tree_children: () => [node("file_b_top.txt", "file")] });
    const c = conn("s", { dbType: "object-storage" });
    statuses.value = { s: { id: "s", status: "connected", last_connected: null, error: null, latency: 1 } };
    const bucket = node("bucket_b", "storage_bucket", { bucket_name: "b" });
    await toggle(c, bucket, true);
    expect(callsOf(core, "get_tree_children")[0]).toEqual({ connectionId: "s", parentNodeId: "bucket_b", nodeType: "storage_bucket", metadata: { bucket_name: "b" } });
  });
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
    expect(callsOf(core, "execute_query")[0]).toEqual({ request: { connectionId: "c", database: "db", query: "SELECT mean(v) FROM cpu GROUP BY host" } });
    const r = tab.result.value!;
    expect(r.series.map((s) => s.tags)).toEqual([{ host: "a" }, { host: "b" }]);
    expect(r.series[0].rows[1][1]).toBeNull();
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

  it("tabs come back from the workspace in the order they were opened", async () => {
    fakeCore({
      get_workspace_tabs: () => [
        { id: "tab-2", title: "b", content: "B", tab_type: "query", created_at: "", updated_at: "", database: null, connection_id: "c", table_name: null },
        { id: "tab-1", title: "a", content: "A", tab_type: "query", created_at: "", updated_at: "", database: "d", connection_id: "c", table_name: null },
      ],
      get_active_workspace_tab: () => "tab-1",
    });
    await restoreTabs();
    expect(tabs.value.map((x) => x.title.value)).toEqual(["a", "b"]);
    expect(activeTabId.value).toBe("tab-1");
    expect(tabs.value[0].database.value).toBe("d");
  });

  it("a screen tab is kept with its screen and what it shows, and comes back after a reload", async () => {
    const stored: Record<string, unknown>[] = [];
    fakeCore({
      save_tab_to_workspace: (a) => (stored.push(a), a.tabId),
      set_active_workspace_tab: () => null,
      remove_tab_from_workspace: () => null,
    });
    const { openScreenTab, closeTab } = await import("../../src/stores/tabs");
    openScreenTab("dashboard", "Ops", { id: "d1" }, "d1");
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

describe("settings store", () => {
  it("the core's default shortcuts apply until the person sets their own; Run is Ctrl+Enter", () => {
    defaultShortcuts.value = [
      { id: "execute_query", name: "", description: "", keys: ["Ctrl", "Enter"], category: "", enabled: true },
      { id: "close_tab", name: "", description: "", keys: ["Ctrl", "W"], category: "", enabled: true },
    ];
    preferences.value = { shortcuts: [], notifications: {} as never, accessibility: {}, workspace: {}, logging: {} };
    const key = (k: string, ctrl = true) => ({ key: k, ctrlKey: ctrl, metaKey: false, altKey: false, shiftKey: false });
    expect(shortcutFor(key("Enter"))).toBe("execute_query");
    expect(shortcutFor(key("w"))).toBe("close_tab");
    expect(shortcutFor(key("Enter", false))).toBeNull();
    preferences.value = { ...preferences.value, shortcuts: [{ id: "close_tab", name: "", description: "", keys: ["Ctrl", "W"], category: "", enabled: false }] };
    expect(shortcutFor(key("w"))).toBeNull();
  });

  it("changing the language stores it and rebuilds the native menu", async () => {
    setCatalogueLoader(async (url): Promise<Record<string, string>> => (url.includes("en-US/common") ? { save: "Save" } : url.includes("zh-CN/common") ? { save: "保存" } : {}));
    const core = fakeCore({ save_language_preference: () => null, update_menu_language: () => null });
    settings.value = { general: { theme: "system", language: "zh-CN", startup_connection: null } } as unknown as AppSettings;
    await changeLanguage("en-US");
    expect(callsOf(core, "save_language_preference")).toEqual([{ language: "en-US" }]);
    expect(callsOf(core, "update_menu_language")).toEqual([{ language: "en-US" }]);
    expect(language.value).toBe("en-US");
    expect(t("common.save")).toBe("Save");
    expect(settings.value!.general.language).toBe("en-US");
  });

  it("a count of one takes the catalogue's singular text where it has one", async () => {
    const { useLanguage } = await import("../../src/stores/i18n");
    setCatalogueLoader(async (url): Promise<Record<string, string>> =>
      url.endsWith("/app.json") ? { rows: "{n} rows", rows_one: "{n} row", cells: "{n} cells" } : {},
    );
    await useLanguage("zh-CN");
    expect([0, 1, 2].map((n) => t("app.rows", { n }))).toEqual(["0 rows", "1 row", "2 rows"]);
    expect(t("app.cells", { n: 1 })).toBe("1 cells");
  });

  it("draws the first screen from its own language's first catalogues and fetches the rest after", async () => {
    const { useLanguageFirst, preloadCatalogues, FIRST_AREAS, AREAS } = await import("../../src/stores/i18n");
    const asked: string[] = [];
    let release: () => void = () => {};
    const later = new Promise<void>((r) => (release = r));
    setCatalogueLoader(async (url): Promise<Record<string, string>> => {
      asked.push(url);
      if (url.endsWith("/query.json")) await later;
      return url.endsWith("/query.json") ? { run: "Run" } : url.endsWith("/app.json") ? { rows: "{n} rows" } : {};
    });
    localStorage.setItem("quorvanta.language", "en-US");
    preloadCatalogues();
    await useLanguageFirst("en-US");
    expect(t("app.rows", { n: 2 })).toBe("2 rows");
    expect(t("query.run")).toBe("query.run");
    release();
    for (let i = 0; i < 50 && t("query.run") !== "Run"; i++) await new Promise((r) => setTimeout(r, 1));
    expect(t("query.run")).toBe("Run");
    expect(asked.every((u) => u.startsWith("/locales/en-US/"))).toBe(true);
    expect(new Set(asked).size).toBe(AREAS.length);
    expect(asked.slice(0, FIRST_AREAS.length).sort()).toEqual(FIRST_AREAS.map((a) => `/locales/en-US/${a}.json`).sort());
    expect(localStorage.getItem("quorvanta.language")).toBe("en-US");
  });
});
