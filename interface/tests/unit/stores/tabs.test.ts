// Closing all tabs, and a long run that ends while the page is out of sight.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, fakeCore } from "../fake_core";
import { settings } from "../../../src/stores/settings";
import { closeAllTabs, openQueryTab, runQuery, tabs } from "../../../src/stores/tabs";

beforeEach(() => {
  tabs.value = [];
  settings.value = null;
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
