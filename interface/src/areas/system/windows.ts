// Detached windows: a query tab opened in a window of its own and handed back to the main
// window ("reattach-tab"); unsaved tab text sent before the application ends ("app-closing").
import { t } from "../../stores/i18n";
import { notify } from "../../stores/notices";
import { activate, closeTab, flushTabs, openQueryTab, setContent, tabs, type Tab } from "../../stores/tabs";
import { pageDetachedTab, readDetachedTab, windowLabelFor, type DetachedTab } from "../../stores/detached";
import { sidebarVisible } from "../../stores/ui";
import { systemApi } from "./api";

export function toDetachedTab(tab: Tab, windowLabel: string | null): DetachedTab {
  return {
    id: tab.id,
    title: tab.title.value,
    content: tab.content.value,
    type: tab.kind,
    connectionId: tab.connectionId.value,
    database: tab.database.value,
    tableName: null,
    modified: null,
    queryResult: null,
    queryResults: null,
    executedQueries: tab.lastQuery.value ? [tab.lastQuery.value] : null,
    executionTime: null,
    windowLabel,
  };
}

/** The start address the core gives a detached window, with the window's label for a browser. */
export function detachedAddress(tab: DetachedTab, label: string): string {
  return "/?detached_tab=" + encodeURIComponent(JSON.stringify(tab)) + "&window=" + encodeURIComponent(label);
}

export function inMainWindow(): boolean {
  return systemApi.windowLabel() === "main";
}

/** Opens the tab in a window of its own; the main window lets go of it. */
export async function detachTab(tab: Tab): Promise<void> {
  flushTabs();
  const label = windowLabelFor(tab.id);
  const record = toDetachedTab(tab, label);
  await systemApi.createDetachedWindow(label, tab.title.value, record);
  // A browser has no window of the core's to show: it opens the same address itself.
  if (systemApi.headless()) {
    const w = window.open(detachedAddress(record, label), label, "popup,width=1100,height=760");
    if (!w) notify("info", t("system.windows.popupBlocked"));
  }
  closeTab(tab.id);
}

/** Hands the tab of this detached window back to the main window. */
export async function reattachTab(tab: Tab): Promise<void> {
  const label = systemApi.windowLabel();
  await systemApi.reattachTab(toDetachedTab(tab, label));
  closeTab(tab.id);
  // The core closes its own window; a browser's window closes itself.
  if (systemApi.headless()) setTimeout(() => window.close(), 300);
}

/** The main window takes a tab back: brought forward when it is open, else opened anew. */
export function takeBack(payload: unknown): void {
  if (!inMainWindow()) return;
  const tab = readDetachedTab((payload as { tab?: unknown } | null)?.tab);
  if (!tab) return;
  const open = tabs.value.find((x) => x.id === tab.id);
  if (open) {
    setContent(open, tab.content);
    activate(open.id);
  } else {
    // The detached window's own tab leaves the workspace; the new one takes its place.
    systemApi.removeTab(tab.id).catch(() => undefined);
    openQueryTab({ title: tab.title, content: tab.content, connectionId: tab.connectionId, database: tab.database });
  }
  notify("info", t("system.windows.reattached", { title: tab.title }));
}

export function watchWindows(): void {
  systemApi.on("reattach-tab", takeBack);
  systemApi.on("app-closing", () => flushTabs());
  // A detached window's page opens its one tab.
  if (pageDetachedTab) {
    const d = pageDetachedTab;
    // The window is for the one tab: the sidebar stays out of the way until asked for.
    sidebarVisible.value = false;
    queueMicrotask(() => {
      openQueryTab({ title: d.title, content: d.content, connectionId: d.connectionId, database: d.database });
      document.title = d.title;
    });
  }
}
