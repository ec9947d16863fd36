// Stopping a query tab's run: the Stop button, Escape in the editor and Query › Stop Query.
import { activeTab, stopQuery, tabs } from "../../stores/tabs";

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
