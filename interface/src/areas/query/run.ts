// A query tab's run: the text it runs (with the tab's time range written in), the question
// before a DELETE or DROP, and stopping it (the Stop button, Escape in the editor and
// Query › Stop Query). The tab, its tools and the menu's actions all start and stop runs here.
import { t } from "../../stores/i18n";
import { connections } from "../../stores/connections";
import { activeTab, runQuery, stopQuery, tabs, type Tab } from "../../stores/tabs";
import { reportError } from "../../stores/notices";
import { settings } from "../../stores/settings";
import { dialog } from "../../stores/ui";
import type { EditorHandle } from "./Editor";
import { languageOf } from "./queryLanguage";
import { applyTimeRange, rangeOf, statementLanguage, TimeRangeError } from "./timeRange";

/** The editor handle of each open tab, for menu actions and shortcuts. */
export const editors = new Map<string, EditorHandle>();

/** DELETE or DROP that the controller lets through but wants confirmed first. */
export function needsConfirmation(text: string, c: { allow_delete_statements: boolean; allow_drop_statements: boolean; require_confirmation_for_delete: boolean; require_confirmation_for_drop: boolean } | undefined): boolean {
  if (!c) return false;
  const head = text.trim().toUpperCase();
  if (head.startsWith("DELETE")) return c.allow_delete_statements && c.require_confirmation_for_delete;
  if (head.startsWith("DROP")) return c.allow_drop_statements && c.require_confirmation_for_drop;
  return false;
}

/** The language `text` runs in on the tab's connection. */
export function tabLanguage(tab: Tab, text: string): string {
  const conn = connections.value.find((c) => c.id === tab.connectionId.value);
  if (!conn || conn.dbType !== "influxdb") return conn?.dbType ?? "";
  return statementLanguage(text, languageOf(conn.dbType, conn.defaultQueryLanguage, conn.version));
}

/**
 * The text as the tab runs it: with the tab's time range written in. Null (and the tab says
 * why) when the range cannot be written.
 */
export function withTimeRange(tab: Tab, text: string): string | null {
  try {
    return applyTimeRange(text, tabLanguage(tab, text), rangeOf(tab.id).value);
  } catch (e) {
    if (!(e instanceof TimeRangeError)) throw e;
    tab.result.value = null;
    tab.error.value = t(e.reason === "badTime" ? "query.rangeBadTime" : "query.rangeEndBeforeStart");
    return null;
  }
}

export function runTab(tab: Tab): void {
  if (tab.running.value) return;
  const h = editors.get(tab.id);
  const text = withTimeRange(tab, h ? h.runText() : tab.content.value);
  if (text === null) return;
  const run = () => void runQuery(tab, text, t("query.noConnection")).catch(reportError);
  if (needsConfirmation(text, settings.value?.security.controller)) dialog.value = { kind: "confirm-run", statement: text.trim(), run };
  else run();
}


/**
 * Stops the run of the tab `tabId` (the active tab without one). The tab then says "Stopped";
 * the core, whose request went away, stops the statement. False when nothing was running.
 */
export function stopRun(tabId?: string | null): boolean {
  const id = tabId ?? activeTab()?.id ?? null;
  if (!id || !tabs.value.some((t) => t.id === id)) return false;
  return stopQuery(id);
}

// Parts of the page that cannot import this module (or load before it) ask by an event.
if (typeof window !== "undefined")
  window.addEventListener("qv-stop-query", (e) => {
    const detail = (e as CustomEvent<{ tabId?: string } | null>).detail;
    stopRun(detail?.tabId ?? null);
  });
