// The query area's calls of the core: the tab's databases and suggestions, explain, check, a
// batch, history and saved queries, and the export of a result or a table.
import { api } from "../../core/api";
// A call of the area abandoned by its signal rejects so.
export { isAbort } from "../../core/channel";
import type { DataExportRequest, FileDialogResult, HistoryEntry, HistoryQuery, QueryResult, SavedQuery } from "../../core/types";

export interface Finding {
  line: number;
  column: number;
  message: string;
  error_type?: string;
  warning_type?: string;
  suggestion_type?: string;
}

export interface Validation {
  valid: boolean;
  errors: Finding[];
  warnings: Finding[];
  suggestions: Finding[];
}

export interface SavedQueryChanges {
  name?: string;
  description?: string;
  query?: string;
}

/** The core's reckoning of an export's file. */
export interface Estimate {
  estimatedSize: number;
  estimatedSizeFormatted: string;
  rowCount: number;
  estimatedDuration: number;
}

/** What an export sizes: a statement, or a whole table by its name. */
export type ExportSource = { connectionId: string; database: string; query: string };

export const queryApi = {
  databases: (connectionId: string) => api().getDatabases(connectionId),
  suggestions: (connectionId: string, database: string | null, partialQuery: string) => api().suggestions(connectionId, database, partialQuery),
  tagValues: (connectionId: string, database: string | null, tagKey: string, measurement: string | null) =>
    api().call<string[]>("get_tag_values", { connectionId, database, tagKey, measurement }),

  explain: (connectionId: string, query: string) => api().call<string>("explain_query", { connectionId, query }),
  validate: (query: string) => api().call<Validation>("validate_query", { query }),
  /** Every statement in turn; the core stops at the first that fails and answers its error. */
  batch: (connectionId: string, database: string, queries: string[], signal?: AbortSignal) =>
    api().call<QueryResult[]>("execute_batch_queries", { request: { connectionId, database, queries } }, { signal }),
  updateSaved: (queryId: string, changes: SavedQueryChanges) => api().call<null>("update_saved_query", { queryId, ...changes }),

  history: (q: HistoryQuery): Promise<HistoryEntry[]> => api().getHistory(q),
  deleteHistory: (historyId: string) => api().deleteHistory(historyId),
  savedQueries: (search?: string): Promise<SavedQuery[]> => api().getSavedQueries(search),
  deleteSaved: (queryId: string) => api().deleteSavedQuery(queryId),
  save: (name: string, query: string, database: string | null, description: string | null) => api().saveQuery(name, query, database, description),

  exportFormats: () => api().call<{ id: string; name: string; extension: string }[]>("get_export_formats"),
  estimateExport: (source: ExportSource, format: string) => api().call<Estimate>("estimate_export_size", { ...source, format }),
  exportTable: (request: { connectionId: string; database: string; table: string; format: "json" | "csv"; filePath: string; limit: number | null }) =>
    api().call<string>("export_table_data", request),
  exportQuery: (request: DataExportRequest) => api().exportQuery(request),
  saveFileDialog: (defaultPath: string | null, filters: { name: string; extensions: string[] }[]): Promise<FileDialogResult | null> =>
    api().saveFileDialog(defaultPath, filters),
  downloadsDir: () => api().downloadsDir(),
  /** A browser on the headless channel: the core's file dialogs can only answer "cancel" there. */
  headless: () => api().channel.headless,
};
