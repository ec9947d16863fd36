// The application frame's state for its views: the menu bar a browser shows, and what the
// global search finds in the history and the saved queries. The frame's views dispatch here.
import type { HistoryEntry, MenuEntry, SavedQuery } from "../core/types";
import { reportError } from "../stores/notices";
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
