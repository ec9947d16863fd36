// The query area's calls besides a run (run.ts starts and stops those): the databases and the
// completions of a tab, a statement's plan and check, the history, the saved queries and the
// export of a result or a table. The query views draw what these answer and dispatch here.
import type { DataExportResult, ExportFormat, HistoryEntry, SavedQuery } from "../../core/types";
import { t } from "../../stores/i18n";
import { notify } from "../../stores/notices";
import { coreText } from "../../stores/coreText";
import { queryApi, type Estimate, type ExportSource, type Finding, type Validation } from "./api";

/** What an export writes: a statement's answer on a connection's database (a table by its name). */
export type { Estimate, ExportSource, Finding, Validation };

/** The databases of a connection; none when the core cannot list them. */
export const databasesOf = (connectionId: string) =>
  queryApi
    .databases(connectionId)
    .then((d) => (Array.isArray(d) ? d : []))
    .catch(() => [] as string[]);

/** The editor's completions for the text before the cursor; none without a connection. */
export const suggestionsFor = (connectionId: string | null, database: string | null, before: string) =>
  connectionId ? queryApi.suggestions(connectionId, database, before) : Promise.resolve([]);

export const explainPlan = (connectionId: string, text: string) => queryApi.explain(connectionId, text);
export const checkStatement = (text: string) => queryApi.validate(text);

// --- History and saved queries ---

/** Entries a page of the history dialog shows. */
export const HISTORY_PAGE = 100;

export type HistoryRuns = "user" | "program" | "all";

/** A page of the history, newest first: its entries and whether older ones follow. */
export async function historyPage(search: string, offset: number, runs: HistoryRuns): Promise<{ items: HistoryEntry[]; more: boolean }> {
  const list = await queryApi.history({ search, offset, limit: HISTORY_PAGE + 1, runBy: runs === "all" ? null : runs });
  return { items: list.slice(0, HISTORY_PAGE), more: list.length > HISTORY_PAGE };
}

/**
 * Reads a page of the history into `done` (or its refusal into `failed`): at once, or after a
 * pause while a search is typed. Answers the cancel, for when the search or the page changes again.
 */
export function readHistoryPage(search: string, offset: number, runs: HistoryRuns, done: (page: { items: HistoryEntry[]; more: boolean }) => void, failed: (e: unknown) => void): () => void {
  let live = true;
  const timer = setTimeout(
    () =>
      void historyPage(search, offset, runs)
        .then((page) => live && done(page))
        .catch((e) => live && failed(e)),
    search ? 150 : 0,
  );
  return () => {
    live = false;
    clearTimeout(timer);
  };
}

export const deleteHistoryEntry = (id: string) => queryApi.deleteHistory(id);
export const savedQueries = (search: string): Promise<SavedQuery[]> => queryApi.savedQueries(search);
export const deleteSavedQuery = (id: string) => queryApi.deleteSaved(id);

/** A saved query's name, text and description changed; the refusal's text when one is missing. */
export async function updateSavedQuery(id: string, name: string, description: string, text: string): Promise<string | null> {
  if (!name.trim()) return t("query.nameNeeded");
  if (!text.trim()) return t("query.textNeeded");
  await queryApi.updateSaved(id, { name: name.trim(), description: description.trim(), query: text });
  return null;
}

/** Saves a statement under a name, said as a notice; the refusal's text without a name. */
export async function saveQuery(name: string, text: string, database: string | null, description: string): Promise<string | null> {
  if (!name.trim()) return t("query.nameNeeded");
  await queryApi.save(name.trim(), text, database, description.trim() || null);
  notify("info", t("query.savedOk", { name: name.trim() }));
  return null;
}

// --- Export ---

export interface FormatChoice {
  id: ExportFormat;
  ext: string;
  label: string;
}

export const FORMATS: FormatChoice[] = [
  { id: "Csv", ext: "csv", label: "CSV" },
  { id: "Json", ext: "json", label: "JSON" },
  { id: "Excel", ext: "xlsx", label: "Excel" },
  { id: "Sql", ext: "sql", label: "SQL" },
];

/** A table's export: its connection, database and name (a measurement). */
export interface ExportTable {
  connectionId: string;
  database: string;
  table: string;
}

export interface Outcome {
  ok: boolean;
  text: string;
}

/** The core's own list of formats, with its names and extensions; none it does not answer. */
export async function exportFormats(): Promise<FormatChoice[]> {
  const list = await queryApi.exportFormats().catch(() => []);
  return list
    .map((f) => ({ id: FORMATS.find((x) => x.id.toLowerCase() === f.id)?.id, ext: f.extension.replace(/^\./, ""), label: f.name }))
    .filter((f): f is FormatChoice => !!f.id);
}

export const estimateExport = (source: ExportSource, format: ExportFormat): Promise<Estimate> => queryApi.estimateExport(source, format);

/** Without a desktop the core's file dialog can only answer "cancel": the path is asked for in the page. */
export const asksPath = () => queryApi.headless();

/** The downloads folder with a closing "/", "" when the core has none. */
export const downloadsFolder = () =>
  queryApi
    .downloadsDir()
    .catch(() => "")
    .then((dir) => (dir ? dir.replace(/\/$/, "") + "/" : ""));

/**
 * Where the export goes as the desktop's dialog answers: the path chosen, or null when none was.
 * Without a desktop it answers "cancel", and `ask` gets the path the page's field starts from.
 */
export async function chooseExportPath(fileName: string, fmt: FormatChoice, ask: (initial: string) => void): Promise<string | null> {
  const chosen = await queryApi.saveFileDialog(fileName, [{ name: fmt.label, extensions: [fmt.ext] }]);
  if (chosen && chosen.path) return chosen.path;
  // No desktop: the core's dialog answers "cancel"; the path is asked for here.
  if (queryApi.headless()) ask((await downloadsFolder()) + fileName);
  return null;
}

/** Writes the export to `file`: a table (its newest `limit` rows when given) or the statement's answer. */
export async function writeExport(source: ExportSource, format: ExportFormat, file: string, table?: ExportTable, limit = ""): Promise<Outcome> {
  if (table) {
    const n = limit.trim() ? Math.floor(Number(limit)) : null;
    if (n !== null && !(n > 0)) return { ok: false, text: t("query.limitBad") };
    const text = await queryApi.exportTable({
      connectionId: table.connectionId,
      database: table.database,
      table: table.table,
      format: format === "Json" ? "json" : "csv",
      filePath: file,
      limit: n,
    });
    return { ok: true, text: coreText(text) };
  }
  const r: DataExportResult = await queryApi.exportQuery({
    connection_id: source.connectionId,
    database: source.database,
    query: source.query,
    format,
    file_path: file,
  });
  if (r.success) return { ok: true, text: t("query.exported", { n: r.row_count, path: r.file_path ?? file }) };
  return { ok: false, text: [r.message, ...r.errors.filter((x) => x !== r.message)].map((x) => coreText(x)).join("\n") };
}
