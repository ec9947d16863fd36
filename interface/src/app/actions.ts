// What menu items and shortcuts do: one table of actions by id.
import { h } from "preact";
import { appApi } from "./api";
import { t, type Language } from "../stores/i18n";
import { notify, reportError } from "../stores/notices";
import { selectedConnection, testConnection } from "../stores/connections";
import { refresh } from "../stores/tree";
import { activeTab, activate, closeTab, openQueryTab, openSettingsTab, setContent, tabs } from "../stores/tabs";
import { changeLanguage, changeTheme, saveSettings, settings } from "../stores/settings";
import { dialog, sidebarVisible, statusbarVisible, zoom } from "../stores/ui";
import { editors, runTab } from "../areas/query/run";
import { explainTab } from "../areas/query/QueryTools";
import { registeredAction } from "../stores/registry";
import { chooseSavePath } from "../stores/dialogs";
import { noteRecentFile } from "../stores/layout";
import * as editing from "../areas/query/editorCommands";
import { importStructure } from "../areas/admin/dialogs/ImportStructureDialog";
import { GlobalSearchDialog } from "./GlobalSearch";

export function newQuery(): void {
  const c = selectedConnection.value;
  openQueryTab({ title: c ? c.name : t("query.untitled"), connectionId: c?.id ?? null, database: c?.database ?? null });
}

function queryTab() {
  const tab = activeTab();
  return tab && tab.kind === "query" ? tab : null;
}

function focusSidebar() {
  sidebarVisible.value = true;
  requestAnimationFrame(() => document.querySelector<HTMLElement>(".tree [tabindex='0']")?.focus());
}

async function format() {
  const tab = queryTab();
  if (!tab) return;
  const text = await appApi.formatQuery(tab.content.value);
  setContent(tab, text);
  editors.get(tab.id)?.setText(text);
}

function explainOrSay() {
  const tab = queryTab();
  if (tab) explainTab(tab);
  else notify("info", t("query.noTab"));
}

/** Writes the query tab's text to a file the person chooses, and names the tab after it. */
async function saveAs() {
  const tab = queryTab();
  if (!tab) return notify("info", t("query.noTab"));
  const base = tab.title.value.replace(/[^\w.-]+/g, "_") || "query";
  const path = await chooseSavePath({
    title: t("app.saveAs"),
    defaultPath: /\.(sql|influxql|flux|txt)$/.test(base) ? base : base + ".sql",
    filters: [{ name: t("app.queryFiles"), extensions: ["sql", "influxql", "flux", "txt"] }],
  });
  if (!path) return;
  await appApi.writeFile(path, tab.content.value);
  await noteRecentFile(path).catch(() => undefined);
  notify("info", t("app.savedTo", { path }));
}

// The editing items act on the editor or the field the person was in; with neither there is
// nothing to act on, and the page says so instead of staying silent.
const nothingToEdit = () => notify("info", t("app.nothingToEdit"));
const edit = (f: () => boolean | Promise<boolean | null>) => async () => {
  const r = await f();
  if (r === false) nothingToEdit();
  if (r === null) notify("info", t("app.pasteKeys"));
};

function globalSearch() {
  dialog.value = { kind: "custom", render: (close) => h(GlobalSearchDialog, { onClose: close }) };
}

/** Asks the query area to stop the tab's run; the area listens for this event. */
function stopQuery() {
  const active = queryTab();
  const tab = active && active.running.value ? active : tabs.value.find((x) => x.kind === "query" && x.running.value);
  if (!tab) return notify("info", t("app.nothingRunning"));
  window.dispatchEvent(new CustomEvent("qv-stop-query", { detail: { tabId: tab.id } }));
}

const actions: Record<string, () => void | Promise<void>> = {
  new_query: newQuery,
  new_connection: () => void (dialog.value = { kind: "connection", editing: null }),
  edit_connection: () => {
    const c = selectedConnection.value;
    if (c) dialog.value = { kind: "connection", editing: c };
    else notify("info", t("connections.selectFirst"));
  },
  delete_connection: () => {
    const c = selectedConnection.value;
    if (c) dialog.value = { kind: "confirm-delete", connection: c };
    else notify("info", t("connections.selectFirst"));
  },
  test_connection: async () => {
    const c = selectedConnection.value;
    if (!c) return notify("info", t("connections.selectFirst"));
    const r = await testConnection(c.id);
    if (r.success) notify("info", t("connections.testOk", { ms: r.latency ?? 0 }));
    else notify("error", r.error ?? t("connections.testFailed"));
  },
  refresh_structure: async () => {
    const c = selectedConnection.value;
    if (c) await refresh(c.id);
  },
  refresh_data: async () => {
    const c = selectedConnection.value;
    if (c) await refresh(c.id);
  },
  execute_query: () => {
    const tab = queryTab();
    if (tab) runTab(tab);
  },
  execute_selection: () => {
    const tab = queryTab();
    if (tab) runTab(tab);
  },
  explain_query: () => explainOrSay(),
  query_plan: () => explainOrSay(),
  query_history: () => void (dialog.value = { kind: "history" }),
  query_favorites: () => void (dialog.value = { kind: "saved" }),
  save_query: () => void (queryTab() && (dialog.value = { kind: "save-query" })),
  save: () => void (queryTab() && (dialog.value = { kind: "save-query" })),
  export_data: () => {
    const tab = queryTab();
    if (tab && tab.lastQuery.value) return void (dialog.value = { kind: "export" });
    // Without a result to export, an area's own export (a table's) when there is one.
    const own = registeredAction("export_data");
    if (own) return own();
    notify("info", t("query.runFirst"));
  },
  format_query: format,
  toggle_sidebar: () => void (sidebarVisible.value = !sidebarVisible.value),
  toggle_statusbar: () => void (statusbarVisible.value = !statusbarVisible.value),
  fullscreen: () => {
    if (document.fullscreenElement) void document.exitFullscreen();
    else void document.documentElement.requestFullscreen?.();
  },
  zoom_in: () => void (zoom.value = Math.min(2, +(zoom.value + 0.1).toFixed(1))),
  zoom_out: () => void (zoom.value = Math.max(0.6, +(zoom.value - 0.1).toFixed(1))),
  zoom_reset: () => void (zoom.value = 1),
  "navigate:/connections": focusSidebar,
  "navigate:/query": () => {
    const q = tabs.value.find((x) => x.kind === "query");
    if (q) activate(q.id);
    else newQuery();
  },
  preferences: () => void openSettingsTab(t("settings.title")),
  open_settings: () => void openSettingsTab(t("settings.title")),
  theme_settings: () => void openSettingsTab(t("settings.title")),
  mode_light: () => changeTheme("light"),
  mode_dark: () => changeTheme("dark"),
  mode_system: () => changeTheme("system"),
  lang_chinese: () => changeLanguage("zh-CN" as Language),
  lang_english: () => changeLanguage("en-US" as Language),
  close_tab: () => {
    const tab = activeTab();
    if (tab) closeTab(tab.id);
  },
  search_global: globalSearch,
  global_search: globalSearch,
  save_as: saveAs,
  undo: edit(editing.undo),
  redo: edit(editing.redo),
  cut: edit(editing.cut),
  copy: edit(editing.copy),
  paste: edit(editing.paste),
  find: edit(() => editing.find(false)),
  replace: edit(() => editing.find(true)),
  import_structure: importStructure,
  stop_query: stopQuery,
};

/** Keys the focused editor or field performs itself (the page's shortcut handler leaves them be). */
export const EDITING_KEYS: ReadonlySet<string> = new Set(["undo", "redo", "cut", "copy", "paste"]);

/** Colour styles of the menu's style settings. */
const STYLES = ["default", "shadcn", "slate", "indigo", "emerald", "blue", "green", "red", "orange", "purple", "rose", "yellow", "violet"];

export function runAction(id: string): void {
  // The core's log notes what was asked for, by its id alone.
  appApi
    .recordUserAction(id)
    .catch(() => undefined);
  const f = actions[id] ?? registeredAction(id);
  if (f) {
    Promise.resolve()
      .then(f)
      .catch(reportError);
    return;
  }
  if (id.startsWith("theme_") && STYLES.includes(id.slice(6)) && settings.value) {
    const s = settings.value;
    saveSettings({ ...s, visualization: { ...s.visualization, color_scheme: id.slice(6) } }).catch(reportError);
    return;
  }
  if (id.startsWith("navigate:")) return;
  notify("info", t("app.notYet"));
}

export function hasAction(id: string): boolean {
  return id in actions || registeredAction(id) !== undefined;
}
