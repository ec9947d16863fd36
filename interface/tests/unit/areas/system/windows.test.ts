// The tab record that travels between windows, and a tab handed back to the main window.
import { beforeEach, describe, expect, it } from "vitest";
import { callsOf, fakeCore } from "../../fake_core";
import { detachedTabOf, windowLabelFor } from "../../../../src/stores/detached";
import { detachedAddress, takeBack } from "../../../../src/areas/system/windows";
import { tabs } from "../../../../src/stores/tabs";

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
