// A query tab's run: the text it runs (with the tab's time range written in), the question
// before a DELETE or DROP, and stopping it (the Stop button, Escape in the editor and
// Query › Stop Query). The tab, its tools and the menu's actions all start and stop runs here.
import { t } from "../../stores/i18n";
import { connections } from "../../stores/connections";
import { activeTab, runAbort, runQuery, tabs, type Tab } from "../../stores/tabs";
import { reportError } from "../../stores/notices";
import { settings } from "../../stores/settings";
import { dialog } from "../../stores/ui";
import type { EditorHandle } from "./Editor";
import { stopBatch } from "./batch";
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
 * Stops a run: the tab `tabId`'s, or without one the active tab's, or with `anyTab` the first
 * found in any tab (the active one's first). A statement's run stops before a Run all. The tab
 * then says "Stopped"; the core, whose request went away, stops the statement at the server.
 * False when nothing was running. The Stop button, Escape in the editor and Query › Stop Query
 * all stop here.
 */
export function stopRun(tabId?: string | null, anyTab = false): boolean {
  const active = activeTab()?.id ?? null;
  const first = tabId ?? active;
  const ids = first && tabs.value.some((t) => t.id === first) ? [first] : [];
  if (!tabId && anyTab) for (const t of tabs.value) if (t.id !== first) ids.push(t.id);
  const statement = (id: string) => {
    const abort = runAbort(id);
    abort?.abort();
    return !!abort;
  };
  for (const stop of [statement, stopBatch]) for (const id of ids) if (stop(id)) return true;
  return false;
}
