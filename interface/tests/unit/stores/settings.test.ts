// Settings saved a section at a time, each through its own command.
import { beforeEach, describe, expect, it } from "vitest";
import { CoreError, callsOf, fakeCore } from "../fake_core";
import { changedSections, preferences, savePreferences, saveSettings, settings } from "../../../src/stores/settings";
import { tabs } from "../../../src/stores/tabs";
import type { AppSettings, UserPreferences } from "../../../src/core/types";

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
