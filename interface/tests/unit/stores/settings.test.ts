// Settings and preferences: the language, shortcuts, and settings saved a section at a time.
import { beforeEach, describe, expect, it } from "vitest";
import { CoreError, callsOf, fakeCore } from "../fake_core";
import { tabs } from "../../../src/stores/tabs";
import { changeLanguage, changedSections, defaultShortcuts, preferences, savePreferences, saveSettings, settings, shortcutFor } from "../../../src/stores/settings";
import { language, setCatalogueLoader, t } from "../../../src/stores/i18n";
import type { AppSettings, UserPreferences } from "../../../src/core/types";
import { emptyStores } from "../fixtures";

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

beforeEach(emptyStores);

beforeEach(() => {
  tabs.value = [];
  settings.value = null;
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
    const { useLanguage } = await import("../../../src/stores/i18n");
    setCatalogueLoader(async (url): Promise<Record<string, string>> =>
      url.endsWith("/app.json") ? { rows: "{n} rows", rows_one: "{n} row", cells: "{n} cells" } : {},
    );
    await useLanguage("zh-CN");
    expect([0, 1, 2].map((n) => t("app.rows", { n }))).toEqual(["0 rows", "1 row", "2 rows"]);
    expect(t("app.cells", { n: 1 })).toBe("1 cells");
  });

  it("draws the first screen from its own language's first catalogues and fetches the rest after", async () => {
    const { useLanguageFirst, preloadCatalogues, FIRST_AREAS, AREAS } = await import("../../../src/stores/i18n");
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
