// The application frame's calls of the core: formatting and saving a tab's text, noting menu
// actions, the search's history and saved queries, and the headless channel's own menu.
import { api } from "../core/api";
import type { HistoryEntry, SavedQuery } from "../core/types";

export const appApi = {
  formatQuery: (query: string) => api().formatQuery(query),
  writeFile: (path: string, content: string) => api().call<null>("write_file", { path, content }),
  recordUserAction: (action: string) => api().call<null>("record_user_action", { action }),
  /** The person's runs newest first, one per statement, that hold every word of `search`. */
  history: (search: string, limit: number): Promise<HistoryEntry[]> => api().getHistory({ search, limit, runBy: "user", distinct: true }),
  savedQueries: (): Promise<SavedQuery[]> => api().getSavedQueries(),
  /** The menu bar a browser shows (the desktop window has a native one). */
  menu: () => api().getMenu(),
  clickMenu: (id: string) => api().clickMenu(id),
  /** A browser on the headless channel, not the desktop window. */
  headless: () => api().channel.headless,
};
