// Query history, saved queries, saving a query and exporting a result.
import { useEffect, useState } from "preact/hooks";
import type { ExportFormat, HistoryEntry, SavedQuery } from "../../../core/types";
import { language, t } from "../../../stores/i18n";
import { errorMessage } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { connections } from "../../../stores/connections";
import { activeTab, openQueryTab, setContent, setTarget } from "../../../stores/tabs";
import { Dialog } from "../../../ui/Dialog";
import { SelectField, TextField } from "../../../ui/Field";
import { editors } from "../run";
import {
  asksPath,
  chooseExportPath,
  deleteHistoryEntry,
  deleteSavedQuery,
  downloadsFolder,
  estimateExport,
  exportFormats,
  FORMATS,
  HISTORY_PAGE,
  historyPage,
  readHistoryPage,
  saveQuery,
  savedQueries,
  updateSavedQuery,
  writeExport,
  type Estimate,
  type ExportSource,
  type ExportTable,
  type FormatChoice,
  type HistoryRuns,
  type Outcome,
} from "../state";

export { HISTORY_PAGE } from "../state";
import { answerEstimate } from "../exportEstimate";
import { coreText } from "../../../stores/coreText";

function when(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString(language.value);
}

/**
 * The statement in the active tab when it is an empty query tab, else in a new one. Without a
 * database of its own it runs where the tab ran on the same connection, and on another
 * connection where that connection's statements run.
 */
function openInTab(query: string, connectionId: string | null, database: string | null) {
  const tab = activeTab();
  const queryTab = tab && tab.kind === "query" ? tab : null;
  const target = connectionId ?? queryTab?.connectionId.value ?? null;
  const db = database ?? (queryTab && target === queryTab.connectionId.value ? queryTab.database.value : null);
  if (queryTab && !queryTab.content.value.trim()) {
    setContent(queryTab, query);
    editors.get(queryTab.id)?.setText(query);
    if (connectionId) setTarget(queryTab, connectionId, db);
  } else {
    const conn = connections.value.find((c) => c.id === target);
    openQueryTab({ title: conn ? conn.name : t("query.untitled"), content: query, connectionId: target, database: db });
  }
}

/**
 * The history newest first, a page at a time, searched by the core over every entry kept: the
 * person's own runs, or what the program ran for them (dashboards), or both.
 */
export function HistoryDialog(p: { onClose: () => void }) {
  const [items, setItems] = useState<HistoryEntry[] | null>(null);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [runs, setRuns] = useState<HistoryRuns>("user");
  const [offset, setOffset] = useState(0);
  const show = (page: { items: HistoryEntry[]; more: boolean }) => {
    setItems(page.items);
    setMore(page.more);
    setError(null);
  };
  const failed = (e: unknown) => setError(errorMessage(e));
  // Typing waits for a pause; a page or a filter is asked for at once.
  useEffect(() => readHistoryPage(search, offset, runs, show, failed), [search, runs, offset]);
  const load = () => historyPage(search, offset, runs).then(show, failed);
  const shown = items ?? [];
  return (
    <Dialog title={t("query.historyTitle")} onClose={p.onClose} wide closeLabel={t("common.close")}>
      <div class="row history-filters">
        <TextField
          label={t("common.search")}
          value={search}
          onInput={(v) => {
            setSearch(v);
            setOffset(0);
          }}
        />
        <SelectField
          label={t("query.historyRuns")}
          value={runs}
          onChange={(v) => {
            setRuns(v as HistoryRuns);
            setOffset(0);
          }}
          options={[
            { value: "user", label: t("query.historyMine") },
            { value: "program", label: t("query.historyProgram") },
            { value: "all", label: t("query.historyAll") },
          ]}
        />
      </div>
      {error && <pre class="error-text" role="alert">{error}</pre>}
      {items && shown.length === 0 && <p class="empty-state">{t("query.historyEmpty")}</p>}
      <ul class="list" aria-label={t("query.historyTitle")}>
        {shown.map((h) => (
          <HistoryItem entry={h} onOpen={p.onClose} onDelete={() => deleteHistoryEntry(h.id).then(load, failed)} />
        ))}
      </ul>
      {(offset > 0 || more) && (
        <nav class="row history-pages" aria-label={t("query.historyPages")}>
          <button type="button" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - HISTORY_PAGE))}>
            {t("query.historyNewer")}
          </button>
          <span role="status">{t("query.historyShown", { from: offset + 1, to: offset + shown.length })}</span>
          <button type="button" disabled={!more} onClick={() => setOffset(offset + HISTORY_PAGE)}>
            {t("query.historyOlder")}
          </button>
        </nav>
      )}
    </Dialog>
  );
}

/** One entry of the history: its statement, where and how it ran, Open and Delete. */
function HistoryItem(p: { entry: HistoryEntry; onOpen: () => void; onDelete: () => void }) {
  const h = p.entry;
  const name = (id: string) => connections.value.find((c) => c.id === id)?.name ?? id;
  return (
    <li class={"list-item" + (h.status === "stopped" ? " stopped" : h.success ? "" : " failed")}>
      <code class="q" translate={false}>{h.query}</code>
      <div class="meta">
        {h.origin === "dashboard" && <span class="origin">{t("query.historyByDashboard")}</span>}
        <span>{when(h.executed_at)}</span>
        <span>{name(h.connection_id)}</span>
        {h.database === "default" ? <span>{t("query.historyNoDatabase")}</span> : <span translate={false}>{h.database}</span>}
        <span>{t("query.ms", { ms: h.duration })}</span>
        <span>{h.status === "stopped" ? t("query.stopped") : h.success ? t("app.rows", { n: h.row_count }) : t("query.failed")}</span>
      </div>
      {h.error && h.status !== "stopped" && <pre class="error-text small">{coreText(h.error)}</pre>}
      <div class="actions">
        <button type="button" onClick={() => (openInTab(h.query, h.connection_id, h.database === "default" ? null : h.database), p.onOpen())}>
          {t("common.open")}
        </button>
        <button type="button" aria-label={t("query.deleteEntry")} onClick={p.onDelete}>
          {t("common.delete")}
        </button>
      </div>
    </li>
  );
}

export function SavedDialog(p: { onClose: () => void }) {
  const [items, setItems] = useState<SavedQuery[] | null>(null);
  const act = useAction();
  const error = act.error;
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<string | null>(null);
  const load = (s = search) => act.run(() => savedQueries(s), setItems);
  useEffect(() => void load(""), []);
  return (
    <Dialog title={t("query.savedTitle")} onClose={p.onClose} wide closeLabel={t("common.close")}>
      <TextField
        label={t("common.search")}
        value={search}
        onInput={(v) => {
          setSearch(v);
          load(v);
        }}
      />
      {error && <pre class="error-text" role="alert">{error}</pre>}
      {items && items.length === 0 && <p class="empty-state">{t("query.savedEmpty")}</p>}
      <ul class="list" aria-label={t("query.savedTitle")}>
        {(items ?? []).map((q) =>
          editing === q.id ? (
            <li class="list-item">
              <SavedQueryForm
                query={q}
                onDone={(changed) => {
                  setEditing(null);
                  if (changed) load();
                }}
              />
            </li>
          ) : (
            <li class="list-item">
              <strong>{q.name}</strong>
              {q.description && <span class="desc">{q.description}</span>}
              <code class="q">{q.query}</code>
              <div class="meta">
                <span>{q.database ?? ""}</span>
                <span>{when(q.updated_at)}</span>
              </div>
              <div class="actions">
                <button type="button" onClick={() => (openInTab(q.query, activeTab()?.connectionId.value ?? null, q.database), p.onClose())}>
                  {t("common.open")}
                </button>
                <button type="button" aria-label={t("query.editSaved", { name: q.name })} onClick={() => setEditing(q.id)}>
                  {t("query.editShort")}
                </button>
                <button type="button" aria-label={t("query.deleteSaved", { name: q.name })} onClick={() => void act.run(() => deleteSavedQuery(q.id), () => void load())}>
                  {t("common.delete")}
                </button>
              </div>
            </li>
          ),
        )}
      </ul>
    </Dialog>
  );
}

/** A saved query's name, text and description changed in place; `onDone(true)` after a save. */
function SavedQueryForm(p: { query: SavedQuery; onDone: (changed: boolean) => void }) {
  const [name, setName] = useState(p.query.name);
  const [description, setDescription] = useState(p.query.description ?? "");
  const [text, setText] = useState(p.query.query);
  const act = useAction();
  const { error, setError } = act;
  const save = async (e: Event) => {
    e.preventDefault();
    await act.run(() => updateSavedQuery(p.query.id, name, description, text), (refused) => (refused ? setError(refused) : p.onDone(true)));
  };
  return (
    <form class="saved-edit" aria-label={t("query.editSaved", { name: p.query.name })} onSubmit={save}>
      <TextField
        label={t("query.queryName")}
        value={name}
        onInput={(v) => {
          setName(v);
          setError(null);
        }}
      />
      <TextField label={t("query.description")} value={description} onInput={setDescription} />
      <div class="field">
        <label for={"saved-text-" + p.query.id}>{t("query.queryText")}</label>
        <textarea id={"saved-text-" + p.query.id} rows={4} spellcheck={false} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      </div>
      {error && <pre class="error-text" role="alert">{error}</pre>}
      <div class="actions">
        <button type="button" onClick={() => p.onDone(false)}>
          {t("common.cancel")}
        </button>
        <button type="submit" class="primary">
          {t("common.save")}
        </button>
      </div>
    </form>
  );
}

export function SaveQueryDialog(p: { onClose: () => void }) {
  const tab = activeTab();
  const [name, setName] = useState(tab ? tab.title.value : "");
  const [description, setDescription] = useState("");
  const act = useAction();
  const error = act.error;
  const text = tab ? editors.get(tab.id)?.runText() ?? tab.content.value : "";
  const save = async (e: Event) => {
    e.preventDefault();
    await act.run(() => saveQuery(name, text, tab?.database.value ?? null, description), (refused) => (refused ? act.setError(refused) : p.onClose()));
  };
  return (
    <Dialog
      title={t("query.saveQuery")}
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={
        <>
          <button type="button" onClick={p.onClose}>{t("common.cancel")}</button>
          <button type="submit" form="save-query" class="primary">{t("common.save")}</button>
        </>
      }
    >
      <form id="save-query" onSubmit={save}>
        <TextField label={t("query.queryName")} value={name} onInput={setName} />
        <TextField label={t("query.description")} value={description} onInput={setDescription} />
        <code class="q preview">{text}</code>
        {error && <pre class="error-text" role="alert">{error}</pre>}
      </form>
    </Dialog>
  );
}

export type { ExportTable };

/** The core's own list of formats, with its names and extensions, once it answers; a table's export takes CSV or JSON. */
function useFormats(table: boolean) {
  const [known, setKnown] = useState<FormatChoice[]>(FORMATS);
  useEffect(() => {
    exportFormats().then((read) => read.length && setKnown(read));
  }, []);
  const formats = table ? known.filter((f) => f.id === "Csv" || f.id === "Json") : known;
  const formatOf = (id: string) => known.find((f) => f.id === id) ?? FORMATS.find((f) => f.id === id)!;
  return { formats, formatOf };
}

/** The export's outcome and its buttons. */
function ExportFooter(p: { outcome: Outcome | null; working: boolean; onClose: () => void }) {
  return (
    <>
      <div class="outcome" role="status" aria-live="polite">
        {p.outcome && <span class={p.outcome.ok ? "ok" : "bad"}>{p.outcome.text}</span>}
      </div>
      <button type="button" onClick={p.onClose}>{t("common.close")}</button>
      <button type="submit" form="export-form" class="primary" disabled={p.working}>{t("query.export")}</button>
    </>
  );
}

/**
 * The export of the active tab's last statement, or of a whole table when `table` is given
 * (CSV or JSON, optionally the newest rows only); both with the core's estimate of the file.
 */
export function ExportDialog(p: { onClose: () => void; table?: ExportTable }) {
  const tab = p.table ? null : activeTab();
  const { formats, formatOf } = useFormats(!!p.table);
  const [format, setFormat] = useState<ExportFormat>("Csv");
  // Without a desktop the core's file dialog can only answer "cancel": the path is asked for here.
  const [askPath, setAskPath] = useState(asksPath);
  const [path, setPath] = useState("");
  const [limit, setLimit] = useState("");
  const act = useAction();
  const working = act.busy;
  const [done, setDone] = useState<Outcome | null>(null);
  const outcome = act.error !== null ? { ok: false, text: act.error } : done;
  const fmt = formatOf(format);
  const base = p.table ? p.table.table.replace(/[^\w.-]+/g, "_") : "quorvanta";
  const fileName = (ext = fmt.ext) => base + "-" + new Date().toISOString().replace(/[:.]/g, "-").slice(0, 19) + "." + ext;
  const source = p.table
    ? { connectionId: p.table.connectionId, database: p.table.database, query: p.table.table }
    : tab && tab.connectionId.value && tab.lastQuery.value
      ? { connectionId: tab.connectionId.value, database: tab.database.value ?? "", query: tab.lastQuery.value }
      : null;

  useEffect(() => {
    if (!asksPath()) return;
    downloadsFolder().then((dir) => setPath((p) => p || dir + fileName("csv")));
  }, []);

  // The answer the tab holds sizes the file from its own rows; a table (by its name), or a
  // statement whose answer the tab no longer holds, is counted by the core.
  const held = !p.table && tab && tab.result.value && tab.lastQuery.value === source?.query ? tab.result.value : null;
  const estimate = useEstimate(source, held, format);

  const start = async (e: Event) => {
    e.preventDefault();
    setDone(null);
    if (askPath && !path.trim()) return act.setError(t("query.pathNeeded"));
    const ask = (initial: string) => (setPath(initial), setAskPath(true));
    await act.run(
      async () => {
        const file = askPath ? path.trim() : await chooseExportPath(fileName(), fmt, ask);
        return file && source ? writeExport(source, format, file, p.table, limit) : null;
      },
      setDone,
    );
  };

  return (
    <Dialog
      title={p.table ? t("query.exportTableTitle", { table: p.table.table }) : t("query.exportTitle")}
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={<ExportFooter outcome={outcome} working={working} onClose={p.onClose} />}
    >
      <form id="export-form" onSubmit={start}>
        <p class="hint">{p.table ? t("query.exportTableNote", { database: p.table.database }) : t("query.exportNote")}</p>
        <code class="q preview">{source?.query ?? ""}</code>
        <SelectField
          label={t("query.format")}
          value={format}
          onChange={(v) => {
            setFormat(v as ExportFormat);
            if (askPath) setPath((x) => x.replace(/\.[a-z]+$/, "." + formatOf(v).ext));
          }}
          options={formats.map((f) => ({ value: f.id, label: f.label }))}
        />
        {p.table && <TextField label={t("query.rowLimit")} type="number" value={limit} onInput={setLimit} hint={t("query.rowLimitHint")} />}
        {askPath && <TextField label={t("query.path")} value={path} onInput={setPath} hint={t("query.pathHint")} />}
        <EstimateNote estimate={estimate} />
        {working && <progress class="export-progress" aria-label={t("query.exportProgress")} />}
      </form>
    </Dialog>
  );
}

type EstimateShown = Estimate | { error: string } | null;

/** The estimate of the export's file in the format, made again when the format changes. */
function useEstimate(source: ExportSource | null, held: Parameters<typeof answerEstimate>[0] | null, format: ExportFormat): EstimateShown {
  const [estimate, setEstimate] = useState<EstimateShown>(null);
  useEffect(() => {
    if (!source) return;
    if (held) return setEstimate(answerEstimate(held, format));
    setEstimate(null);
    let live = true;
    estimateExport(source, format)
      .then((r) => live && setEstimate(r))
      .catch((e) => live && setEstimate({ error: errorMessage(e) }));
    return () => void (live = false);
  }, [format]);
  return estimate;
}

/** The core's estimate of an export's file: its rows, size and time, or why there is none. */
function EstimateNote({ estimate }: { estimate: EstimateShown }) {
  return (
    <p class="hint" aria-live="polite" aria-label={t("query.estimate")}>
      {estimate === null
        ? t("query.estimating")
        : "error" in estimate
          ? t("query.estimateFailed", { error: estimate.error })
          : t("query.estimateText", { n: estimate.rowCount, size: estimate.estimatedSizeFormatted, seconds: Math.max(1, Math.round(estimate.estimatedDuration)) })}
    </p>
  );
}
