// The application frame's state for its views: the menu bar a browser shows, and what the
// global search finds in the history and the saved queries and opens. The frame's views dispatch here.
import type { HistoryEntry, MenuEntry, SavedQuery } from "../core/types";
import { connections, selectedConnectionId } from "../stores/connections";
import { t } from "../stores/i18n";
import { reportError } from "../stores/notices";
import { openQueryTab } from "../stores/tabs";
import { expanded, nodeKey } from "../stores/tree";
import { sidebarVisible } from "../stores/ui";
import type { Hit } from "./globalSearch";
import { appApi } from "./api";

/** A browser on the headless channel, not the desktop window (which has a native menu). */
export const headless = () => appApi.headless();

/**
 * Reads the menu bar into `set` (none when the core has no menu), and again a moment later:
 * the core rebuilds its menu a moment after a language change. Answers the stop of the second read.
 */
export function readMenu(set: (menus: MenuEntry[]) => void): () => void {
  const load = () => appApi.menu().then((m) => set(m.menus ?? [])).catch(() => set([]));
  void load();
  const again = setTimeout(load, 400);
  return () => clearTimeout(again);
}

/** Runs a menu item as the native menu would; a refusal is told as a notice. */
export const clickMenu = (id: string) => appApi.clickMenu(id).catch(reportError);

/** The saved queries the search looks through; none when the core cannot list them. */
export const searchedSaved = (): Promise<SavedQuery[]> => appApi.savedQueries().catch(() => []);

/**
 * Searches the whole history (newest first) for the words of `text` after a pause, the hits
 * given to `set` (none when it cannot). Answers the cancel, for when the text changes again.
 */
export function searchHistory(text: string, limit: number, set: (hits: HistoryEntry[]) => void): () => void {
  let live = true;
  const timer = setTimeout(() => {
    appApi
      .history(text, limit)
      .then((list) => live && set(list))
      .catch(() => live && set([]));
  }, 120);
  return () => {
    live = false;
    clearTimeout(timer);
  };
}

function reveal(key: string) {
  sidebarVisible.value = true;
  requestAnimationFrame(() => {
    const el = document.querySelector<HTMLElement>(`.tree [data-key="${CSS.escape(key)}"]`);
    el?.scrollIntoView({ block: "nearest" });
    el?.click();
    el?.focus();
  });
}

/** Opens a hit of the global search: a connection or a tree name in the sidebar, a query in a tab. */
function openHitAt(hit: Hit): void {
  switch (hit.kind) {
    case "connection":
      selectedConnectionId.value = hit.connection.id;
      return reveal(nodeKey(hit.connection.id, ""));
    case "node": {
      selectedConnectionId.value = hit.connection.id;
      const open = { ...expanded.value };
      for (const k of hit.path) open[k] = true;
      expanded.value = open;
      return reveal(hit.key);
    }
    case "history": {
      const h = hit.entry;
      const conn = connections.value.find((c) => c.id === h.connection_id);
      openQueryTab({ title: conn ? conn.name : t("query.untitled"), content: h.query, connectionId: conn ? conn.id : null, database: h.database || null });
      return;
    }
    case "saved": {
      const q = hit.query;
      openQueryTab({ title: q.name, content: q.query, connectionId: selectedConnectionId.value, database: q.database });
      return;
    }
  }
}

/** Opens a hit of the global search; what cannot be opened is told as a notice. */
export function openHit(hit: Hit): void {
  try {
    openHitAt(hit);
  } catch (e) {
    reportError(e);
  }
}
