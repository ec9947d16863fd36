// The query area's own calls of the core: explain, check, a batch, a saved query's changes.
import { api } from "../../core/api";
import type { QueryResult } from "../../core/types";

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

export const queryApi = {
  explain: (connectionId: string, query: string) => api().call<string>("explain_query", { connectionId, query }),
  validate: (query: string) => api().call<Validation>("validate_query", { query }),
  /** Every statement in turn; the core stops at the first that fails and answers its error. */
  batch: (connectionId: string, database: string, queries: string[]) =>
    api().call<QueryResult[]>("execute_batch_queries", { request: { connectionId, database, queries } }),
  updateSaved: (queryId: string, changes: SavedQueryChanges) => api().call<null>("update_saved_query", { queryId, ...changes }),
};
