// The system area's own logic: reading the backend log, the dialog helper on the desktop and in a
// browser, and the tab record that travels between windows.
import { beforeEach, describe, expect, it } from "vitest";
import { callsOf, fakeCore } from "./fake_core";
import { filterLog, formatBytes, parseLog } from "../../src/areas/system/logs";
import { chooseOpenPath, chooseSavePath, confirmAction, setPageDialogs } from "../../src/stores/dialogs";
import { detachedTabOf, windowLabelFor } from "../../src/stores/detached";
import { detachedAddress, takeBack } from "../../src/areas/system/windows";
import { tabs } from "../../src/stores/tabs";
import { cssFamily, editorFamilyFor, toBase64, usesFamily } from "../../src/areas/system/fonts";

const LOG = [
  "",
  "================",
  "=== 后端日志会话开始 ===",
  "版本: 0.9.9",
  "2026-12-16T19:40:01.000001Z  INFO Quorvanta::commands::system: src/commands/system_app.cpp:120: 处理获取系统信息命令",
  "2026-12-16T19:40:02.000001Z ERROR Quorvanta::commands::system: src/commands/system_app.cpp:88: 健康检查失败: 连接配置不存在: abc",
  "2026-12-16T19:40:03.000001Z  WARN Quorvanta::services::port_manager: src/services/port_manager.cpp:9: 端口 14222 被占用",
  "第二行: 同一条记录",
  "2026-12-16T19:40:04.000001Z DEBUG Quorvanta::commands::window: src/commands/window.cpp:40: 创建分离窗口: w - t",
  "",
].join("\n");

describe("the backend log", () => {
  const records = parseLog(LOG);

  it("reads records with their time, level, module and source; the banner has no level", () => {
    expect(records.filter((r) => r.level === null).map((r) => r.text)).toEqual(["================", "=== 后端日志会话开始 ===", "版本: 0.9.9"]);
    const error = records.find((r) => r.level === "ERROR")!;
    expect(error).toMatchObject({
      time: "2026-12-16T19:40:02.000001Z",
      target: "Quorvanta::commands::system",
      source: "src/commands/system_app.cpp:88",
      text: "健康检查失败: 连接配置不存在: abc",
    });
    // A message of several lines stays one record.
    expect(records.find((r) => r.level === "WARN")!.text).toBe("端口 14222 被占用\n第二行: 同一条记录");
    expect(records).toHaveLength(7);
  });

  it.each([
    [{ level: null, text: "" }, 7],
    [{ level: "ERROR", text: "" }, 1],
    [{ level: "WARN", text: "" }, 2],
    [{ level: "DEBUG", text: "" }, 4],
    [{ level: null, text: "PORT_MANAGER" }, 1],
    [{ level: null, text: "第二行" }, 1],
    [{ level: "ERROR", text: "14222" }, 0],
    [{ level: null, text: "2026-12-16T19:40:04" }, 1],
  ] as const)("filters by the least severe level and by text: %j", (filter, n) => {
    expect(filterLog(records, filter)).toHaveLength(n);
  });

  it("writes sizes for people", () => {
    expect([0, 1023, 1024, 1536, 10 * 1024 * 1024, 5 * 1024 ** 3].map(formatBytes)).toEqual(["0 B", "1023 B", "1.0 KiB", "1.5 KiB", "10 MiB", "5.0 GiB"]);
  });
});

describe("file and confirmation dialogs", () => {
  it("use the core's native dialogs on the desktop", async () => {
    const core = fakeCore({
      show_message_dialog: (a) => ((a.buttons as string[]).length === 2 ? (a.title === "yes" ? 0 : 1) : 2),
      open_file_dialog: () => ({ path: "/home/a/q.sql", name: "q.sql" }),
      save_file_dialog: () => null,
    });
    const ask = { message: "m", confirm: "OK", cancel: "Cancel" };
    expect(await confirmAction({ ...ask, title: "yes" })).toBe(true);
    expect(await confirmAction({ ...ask, title: "no" })).toBe(false);
    expect(callsOf(core, "show_message_dialog")[0]).toEqual({ title: "yes", message: "m", buttons: ["OK", "Cancel"] });
    expect(await chooseOpenPath({ title: "Open", filters: [{ name: "SQL", extensions: ["sql"] }] })).toBe("/home/a/q.sql");
    expect(callsOf(core, "open_file_dialog")[0]).toEqual({ title: "Open", filters: [{ name: "SQL", extensions: ["sql"] }], multiple: false });
    expect(await chooseSavePath({ title: "Save", defaultPath: "/tmp/x.csv" })).toBeNull();
    expect(callsOf(core, "save_file_dialog")[0]).toEqual({ params: { default_path: "/tmp/x.csv", filters: null } });
  });

  it("use the page's own dialogs in a browser, without asking the core", async () => {
    const core = fakeCore({}, null);
    const asked: string[] = [];
    setPageDialogs({
      openPath: async (r) => (asked.push("open " + r.title), "/typed/path.sql"),
      savePath: async (r) => (asked.push("save " + r.title), null),
      confirm: async (r) => (asked.push("confirm " + r.title), true),
    });
    expect(await chooseOpenPath({ title: "Open" })).toBe("/typed/path.sql");
    expect(await chooseSavePath({ title: "Save" })).toBeNull();
    expect(await confirmAction({ title: "Delete", message: "m", confirm: "D", cancel: "C" })).toBe(true);
    expect(asked).toEqual(["open Open", "save Save", "confirm Delete"]);
    expect(core.calls).toEqual([]);
  });
});

describe("tabs in windows of their own", () => {
  beforeEach(() => {
    tabs.value = [];
  });

  it("read the tab from the start address the core builds", () => {
    const record = { id: "tab-1", title: "查询 1", content: "SELECT 1 -- 100%", type: "query", connectionId: null, database: "db", tableName: null, modified: null, queryResult: null, queryResults: null, executedQueries: null, executionTime: null, windowLabel: "detached-tab-1" };
    // The core leaves only letters, digits and -._~ unencoded.
    const coreEncoded = [...new TextEncoder().encode(JSON.stringify(record))]
      .map((b) => (/[A-Za-z0-9\-._~]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : "%" + b.toString(16).toUpperCase().padStart(2, "0")))
      .join("");
    expect(detachedTabOf("?detached_tab=" + coreEncoded)).toEqual(record);
    expect(detachedTabOf(new URL("http://x" + detachedAddress(record, "detached-tab-1")).search)).toEqual(record);
    expect(detachedTabOf("?detached_tab=" + encodeURIComponent(JSON.stringify({ id: "a", title: "t", type: "query" })))).toBeNull();
    expect(detachedTabOf("?detached_tab=%7Bbroken")).toBeNull();
    expect(detachedTabOf("?other=1")).toBeNull();
  });

  it("get labels the shell takes", () => {
    expect(windowLabelFor("tab-00abc-001")).toBe("detached-tab-00abc-001");
    expect(windowLabelFor("screen:help")).toMatch(/^[A-Za-z0-9_-]+$/);
  });

  it("come back to the main window from the reattach-tab event", async () => {
    const core = fakeCore({ save_tab_to_workspace: (a) => a.tabId, set_active_workspace_tab: () => null, remove_tab_from_workspace: () => null });
    takeBack({ type: "detached-tab", tab: { id: "tab-9", title: "back", content: "SHOW DATABASES", type: "query", connectionId: "c1", database: "db" } });
    expect(tabs.value).toHaveLength(1);
    expect(tabs.value[0].content.value).toBe("SHOW DATABASES");
    expect(tabs.value[0].connectionId.value).toBe("c1");
    expect(tabs.value[0].title.value).toBe("back");
    await new Promise((r) => setTimeout(r, 0));
    // The detached window's own entry leaves the workspace; the new tab takes its place.
    expect(callsOf(core, "remove_tab_from_workspace")).toEqual([{ tabId: "tab-9" }]);
    takeBack({ type: "detached-tab", tab: { id: "tab-9" } });
    takeBack(null);
    expect(tabs.value).toHaveLength(1);
  });
});

describe("custom fonts in the page", () => {
  it("name a family the CSS way and tell whether the editor uses it", () => {
    expect(cssFamily('My "Odd" Font\\')).toBe('"My Odd Font"');
    expect(editorFamilyFor("QvSerif")).toBe('"QvSerif", monospace');
    expect(usesFamily('"QvSerif", monospace', "QvSerif")).toBe(true);
    expect(usesFamily("'QvSerif', monospace", "QvSerif")).toBe(true);
    expect(usesFamily("Monaco, 'Courier New', monospace", "QvSerif")).toBe(false);
    expect(usesFamily('"QvSerif Bold", monospace', "QvSerif")).toBe(false);
    expect(usesFamily(undefined, "QvSerif")).toBe(false);
  });

  it("send file bytes as Base64, also past the pieces it is cut into", () => {
    const bytes = new Uint8Array(0x8000 * 2 + 5).map((_, i) => (i * 7) % 256);
    expect(toBase64(bytes.buffer)).toBe(Buffer.from(bytes).toString("base64"));
    expect(toBase64(new ArrayBuffer(0))).toBe("");
  });
});
