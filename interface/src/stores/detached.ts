// A tab in a window of its own: the record the core carries between windows, and the tab this
// page was opened for (the start address "/?detached_tab=<JSON>").

export interface DetachedTab {
  id: string;
  title: string;
  content: string;
  type: string;
  connectionId: string | null;
  database: string | null;
  tableName: string | null;
  modified: boolean | null;
  queryResult: unknown;
  queryResults: unknown[] | null;
  executedQueries: string[] | null;
  executionTime: number | null;
  windowLabel: string | null;
}

const text = (v: unknown) => (typeof v === "string" ? v : null);

/** The record read from JSON, or null when a required key is missing. */
export function readDetachedTab(v: unknown): DetachedTab | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const id = text(o.id), title = text(o.title), content = text(o.content), type = text(o.type);
  if (id === null || title === null || content === null || type === null) return null;
  return {
    id,
    title,
    content,
    type,
    connectionId: text(o.connectionId),
    database: text(o.database),
    tableName: text(o.tableName),
    modified: typeof o.modified === "boolean" ? o.modified : null,
    queryResult: o.queryResult ?? null,
    queryResults: Array.isArray(o.queryResults) ? o.queryResults : null,
    executedQueries: Array.isArray(o.executedQueries) ? o.executedQueries.filter((q): q is string => typeof q === "string") : null,
    executionTime: typeof o.executionTime === "number" ? o.executionTime : null,
    windowLabel: text(o.windowLabel),
  };
}

/** The tab of a page's start address, if it names one. */
export function detachedTabOf(search: string): DetachedTab | null {
  const raw = new URLSearchParams(search).get("detached_tab");
  if (!raw) return null;
  try {
    return readDetachedTab(JSON.parse(raw));
  } catch {
    return null;
  }
}

/** The tab this page shows by itself, when it is a detached window's page. */
export const pageDetachedTab: DetachedTab | null = typeof location === "undefined" ? null : detachedTabOf(location.search);

export function isDetachedPage(): boolean {
  return pageDetachedTab !== null;
}

/** A window label the shell takes: letters, digits, "-", "/", ":" and "_" only. */
export function windowLabelFor(tabId: string): string {
  return "detached-" + tabId.replace(/[^A-Za-z0-9_-]/g, "_");
}
