// What menu items and shortcuts do: one table of actions by id.
import { h } from "preact";
import { appApi } from "./api";
import { t, type Language } from "../stores/i18n";
import { notify, reportError } from "../stores/notices";
import { selectedConnection, testConnection } from "../stores/connections";
import { refresh } from "../stores/tree";
import { activeTab, activate, closeTab, openQueryTab, openSettingsTab, setContent, tabs } from "../stores/tabs";
import { changeColorScheme, changeLanguage, changeTheme, COLOR_SCHEMES } from "../stores/settings";
import { dialog, sidebarVisible, statusbarVisible, zoom } from "../stores/ui";
import { editors, runTab, stopRun } from "../areas/query/run";
import { explainTab } from "../areas/query/QueryTools";
import { registeredAction } from "../stores/registry";
import { chooseSavePath } from "../stores/dialogs";
import { noteRecentFile } from "../stores/layout";
import * as editing from "../areas/query/editorCommands";
import { importStructure } from "../areas/admin/dialogs/ImportStructureDialog";
import { GlobalSearchDialog } from "./GlobalSearch";

export function newQuery(): void {
  const c = selectedConnection.value;
  // The tab starts where the connection's statements run (its database, bucket or storage group).
  openQueryTab({ title: c ? c.name : t("query.untitled"), connectionId: c?.id ?? null });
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
  if (!tab) return notify("info", t("query.noTab"));
  const text = await appApi.formatQuery(tab.content.value);
  setContent(tab, text);
  editors.get(tab.id)?.setText(text);
}

// What needs a query tab or a selected connection says so when there is none.
function runActive() {
  const tab = queryTab();
  if (tab) runTab(tab);
  else notify("info", t("query.noTab"));
}

function saveQuery() {
  if (queryTab()) dialog.value = { kind: "save-query" };
  else notify("info", t("query.noTab"));
}

async function refreshSelected() {
  const c = selectedConnection.value;
  if (c) await refresh(c.id);
  else notify("info", t("connections.selectFirst"));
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
  refresh_structure: refreshSelected,
  refresh_data: refreshSelected,
  execute_query: runActive,
  execute_selection: runActive,
  explain_query: () => explainOrSay(),
  query_plan: () => explainOrSay(),
  query_history: () => void (dialog.value = { kind: "history" }),
  query_favorites: () => void (dialog.value = { kind: "saved" }),
  save_query: saveQuery,
  save: saveQuery,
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
    else notify("info", t("app.noTabOpen"));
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
  // The run under way stops, the active tab's first; the menu says so when nothing runs.
  stop_query: () => void (stopRun(null, true) || notify("info", t("app.nothingRunning"))),
};

/** Keys the focused editor or field performs itself (the page's shortcut handler leaves them be). */
export const EDITING_KEYS: ReadonlySet<string> = new Set(["undo", "redo", "cut", "copy", "paste"]);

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
  if (id.startsWith("theme_") && (COLOR_SCHEMES as readonly string[]).includes(id.slice(6))) {
    changeColorScheme(id.slice(6)).catch(reportError);
    return;
  }
  if (id.startsWith("navigate:")) return;
  notify("info", t("app.notYet"));
}

export function hasAction(id: string): boolean {
  return id in actions || registeredAction(id) !== undefined;
}

/**
 * What a shortcut key does: the page's own action of its id, or else what its menu item does. The
 * View items reach their screens and Quit ends the program only through the core's handling of
 * the menu, so their keys take the road a click on the item takes.
 */
export function runShortcut(id: string): void {
  if (hasAction(id)) return runAction(id);
  appApi.clickMenu(id).catch(() => runAction(id));
}
