import { beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, CoreError, fakeCore } from "./fake_core";
import { changedSections, preferences, savePreferences, saveSettings, settings } from "../../src/stores/settings";
import { readLayout, writeLayout } from "../../src/stores/layout";
import { closeAllTabs, openQueryTab, runQuery, tabs } from "../../src/stores/tabs";
import { deviceBelow, deviceDatabase, resultRecords } from "../../src/areas/admin/model";
import type { AppSettings, UserPreferences } from "../../src/core/types";

function base(): AppSettings {
  return {
    general: { theme: "system", language: "en-US", startup_connection: null },
    editor: { font_size: 14, font_family: "mono", tab_size: 2, word_wrap: true, line_numbers: true, minimap: true },
    query: { timeout: 30000, max_results: 10000, auto_complete: true, syntax_highlight: true, format_on_save: false, enable_lazy_loading: true, lazy_loading_batch_size: 500 },
    visualization: { default_chart_type: "line", refresh_interval: 5000, max_data_points: 1000, color_scheme: "default" },
    security: {
      encrypt_connections: true,
      session_timeout: 3600,
      require_confirmation: true,
      controller: { allow_delete_statements: false, allow_drop_statements: false, allow_dangerous_operations: false, require_confirmation_for_delete: true, require_confirmation_for_drop: true },
    },
    monitoring: { default_mode: "remote", auto_refresh_interval: 30000, enable_auto_refresh: true, remote_metrics_timeout: 10000, fallback_to_local: true },
  };
}

beforeEach(() => {
  tabs.value = [];
  settings.value = null;
});

describe("settings saved a section at a time", () => {
  const cases: [string, (s: AppSettings) => void, string[]][] = [
    ["nothing changed", () => undefined, []],
    ["the editor", (s) => (s.editor.tab_size = 4), ["editor"]],
    ["the controller alone", (s) => (s.security.controller.allow_drop_statements = true), ["controller"]],
    ["security with its controller", (s) => ((s.security.session_timeout = 600), (s.security.controller.allow_delete_statements = true)), ["security"]],
    ["query, visualization and monitoring", (s) => ((s.query.timeout = 5000), (s.visualization.color_scheme = "blue"), (s.monitoring.fallback_to_local = false)), ["query", "visualization", "monitoring"]],
  ];
  it.each(cases)("%s", (_name, change, expected) => {
    const next = structuredClone(base());
    change(next);
    expect(changedSections(base(), next)).toEqual(expected);
  });

  it("sends each changed section through its own command and stops at a refusal", async () => {
    const core = fakeCore({ update_query_settings: () => null, update_controller_settings: () => null, update_monitoring_settings: () => new CoreError("保存设置失败: x") });
    settings.value = base();
    const next = structuredClone(base());
    next.query.max_results = 50;
    next.security.controller.allow_drop_statements = true;
    next.monitoring.default_mode = "local";
    await expect(saveSettings(next)).rejects.toThrow("保存设置失败: x");
    expect(callsOf(core, "update_query_settings")).toEqual([{ querySettings: next.query }]);
    expect(callsOf(core, "update_controller_settings")).toEqual([{ controllerSettings: next.security.controller }]);
    expect(callsOf(core, "update_app_settings")).toEqual([]);
    // What was saved is kept; the refused section is not.
    expect(settings.value!.query.max_results).toBe(50);
    expect(settings.value!.security.controller.allow_drop_statements).toBe(true);
    expect(settings.value!.monitoring.default_mode).toBe("remote");
  });

  it("preferences go back with the core's workspace, not the form's older copy", async () => {
    const kept = { layout: "comfortable", panel_sizes: { sidebar: 400 }, open_tabs: [], pinned_queries: [], recent_files: ["/tmp/new.sql"], restore_tabs_on_startup: true };
    const core = fakeCore({ get_workspace_layout: () => kept, update_user_preferences: () => null });
    const form = { shortcuts: [], notifications: {} as never, accessibility: {}, workspace: { recent_files: [] }, logging: {} } as unknown as UserPreferences;
    await savePreferences(form);
    expect((callsOf(core, "update_user_preferences")[0].preferences as UserPreferences).workspace).toEqual(kept);
    expect(preferences.value!.workspace).toEqual(kept);
  });
});

describe("layout kept in the panel sizes", () => {
  it("reads what is there and leaves the rest unknown", () => {
    expect(readLayout({ panel_sizes: { sidebar: 412.4, sidebar_visible: 0, statusbar_visible: 1 } })).toEqual({ width: 412, sidebar: false, statusbar: true });
    expect(readLayout({ panel_sizes: { "left-panel": 25 } })).toEqual({ width: null, sidebar: null, statusbar: null });
    // A width too narrow to use is not taken.
    expect(readLayout({ panel_sizes: { sidebar: 3 } }).width).toBeNull();
    expect(readLayout(null)).toEqual({ width: null, sidebar: null, statusbar: null });
  });
  it("writes its own sizes and keeps the others", () => {
    expect(writeLayout({ "left-panel": 25, sidebar: 300 }, { width: null, sidebar: true, statusbar: false })).toEqual({ "left-panel": 25, sidebar: 300, sidebar_visible: 1, statusbar_visible: 0 });
    expect(writeLayout({}, { width: 350, sidebar: false, statusbar: true })).toEqual({ sidebar: 350, sidebar_visible: 0, statusbar_visible: 1 });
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

describe("schema answers", () => {
  it("rows of every series of the first statement by column name", () => {
    const r = { results: [{ series: [{ columns: ["fieldKey", "fieldType"], values: [["usage", "float"], ["n", "integer"]] }, { columns: ["fieldKey", "fieldType"], values: [["up"]] }] }] };
    expect(resultRecords(r)).toEqual([
      { fieldKey: "usage", fieldType: "float" },
      { fieldKey: "n", fieldType: "integer" },
      { fieldKey: "up", fieldType: null },
    ]);
    expect(resultRecords({ results: [] })).toEqual([]);
    expect(resultRecords({ results: [{ series: null }] })).toEqual([]);
  });
  it("an IoTDB device's database", () => {
    expect(deviceDatabase("root.sg.d1", "root.sg")).toBe("root.sg");
    expect(deviceDatabase("root.sg.d1", null)).toBe("root.sg");
    expect(deviceDatabase("root", null)).toBe("root");
    expect(deviceBelow("root.sg", "root.sg.d1.x")).toBe("d1.x");
    expect(deviceBelow("root.sg", "root.sgx.d1")).toBe("root.sgx.d1");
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
