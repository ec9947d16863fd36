// One query tab: target connection and database, the editor, Run, and the answer.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../core/api";
import { t } from "../../stores/i18n";
import { connections, stateOf } from "../../stores/connections";
import { runQuery, runMarks, setContent, setTarget, type Tab } from "../../stores/tabs";
import { reportError } from "../../stores/notices";
import { settings, shortcuts, theme } from "../../stores/settings";
import { dialog } from "../../stores/ui";
import type { EditorHandle } from "./Editor";
import type { Results as ResultsView } from "./Results";
import { languageOf } from "./queryLanguage";
import { dialectOf, namesFor } from "./names";
import { checkTab, explainTab, runAllOfTab } from "./QueryTools";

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

export function runTab(tab: Tab): void {
  const h = editors.get(tab.id);
  const text = h ? h.runText() : tab.content.value;
  const run = () => void runQuery(tab, text, t("query.noConnection")).catch(reportError);
  if (needsConfirmation(text, settings.value?.security.controller)) dialog.value = { kind: "confirm-run", statement: text.trim(), run };
  else run();
}

let dbId = 0;

// The editor and the result views (CodeMirror, uPlot) load with the first query tab, not with
// the page, so that the connections list draws without waiting for them.
type Views = { Editor: typeof import("./Editor").Editor; Results: typeof ResultsView };
let views: Views | null = null;
const viewsLoading = Promise.all([import("./Editor"), import("./Results")]).then(([e, r]) => (views = { Editor: e.Editor, Results: r.Results }));

function useViews(): Views | null {
  const [v, setV] = useState<Views | null>(views);
  useEffect(() => {
    if (!v) viewsLoading.then(setV, reportError);
  }, []);
  return v;
}

export function QueryTab(p: { tab: Tab }) {
  const tab = p.tab;
  const conn = connections.value.find((c) => c.id === tab.connectionId.value) ?? null;
  const [databases, setDatabases] = useState<string[]>([]);
  const listId = useRef("dbs-" + ++dbId).current;
  const connected = conn ? stateOf(conn.id) === "connected" : false;

  useEffect(() => {
    if (!conn || !connected || conn.dbType === "object-storage") return setDatabases([]);
    api()
      .getDatabases(conn.id)
      .then((d) => setDatabases(Array.isArray(d) ? d : []))
      .catch(() => setDatabases([]));
  }, [conn?.id, connected]);

  const runKeys = shortcuts.value.find((s) => s.id === "execute_query")?.keys ?? ["Ctrl", "Enter"];
  const language = languageOf(conn?.dbType, conn?.defaultQueryLanguage, conn?.version);
  const result = tab.result.value;
  const loaded = useViews();
  if (!loaded) return <p class="empty-state">{t("common.loading")}</p>;
  const { Editor, Results } = loaded;

  return (
    <div class="query-tab">
      <div class="toolbar query-bar" role="toolbar" aria-label={t("query.toolbar")}>
        <label class="inline">
          <span>{t("query.connection")}</span>
          <select
            value={tab.connectionId.value ?? ""}
            onChange={(e) => setTarget(tab, (e.target as HTMLSelectElement).value || null, null)}
          >
            <option value="">{t("query.chooseConnection")}</option>
            {connections.value.map((c) => (
              <option value={c.id}>{c.name}</option>
            ))}
          </select>
        </label>
        <label class="inline">
          <span>{t("query.database")}</span>
          <input
            list={listId}
            value={tab.database.value ?? ""}
            spellcheck={false}
            onChange={(e) => setTarget(tab, tab.connectionId.value, (e.target as HTMLInputElement).value || null)}
          />
          <datalist id={listId}>
            {databases.map((d) => (
              <option value={d} />
            ))}
          </datalist>
        </label>
        <span class="lang-tag" title={t("query.language")}>
          {language}
        </span>
        <span class="spacer" />
        <button type="button" class="primary" onClick={() => runTab(tab)} disabled={tab.running.value} title={runKeys.join("+")}>
          {tab.running.value ? t("query.running") : t("query.run")}
        </button>
        <button type="button" onClick={() => runAllOfTab(tab)} disabled={tab.running.value} title={t("query.runAllHint")}>
          {t("query.runAll")}
        </button>
        <button type="button" onClick={() => checkTab(tab)}>
          {t("query.check")}
        </button>
        <button type="button" onClick={() => explainTab(tab)}>
          {t("query.explain")}
        </button>
        <button type="button" onClick={() => (dialog.value = { kind: "save-query" })}>
          {t("query.saveQuery")}
        </button>
        <button type="button" disabled={!tab.lastQuery.value || !tab.connectionId.value} onClick={() => (dialog.value = { kind: "export" })}>
          {t("query.export")}
        </button>
        <button type="button" onClick={() => (dialog.value = { kind: "history" })}>
          {t("query.history")}
        </button>
        <button type="button" onClick={() => (dialog.value = { kind: "saved" })}>
          {t("query.saved")}
        </button>
      </div>
      <div class="query-split">
        <Editor
          value={tab.content.value}
          language={language}
          label={t("query.editor")}
          placeholder={t("query.placeholder")}
          runKeys={runKeys}
          dark={theme.value === "dark"}
          fontSize={settings.value?.editor.font_size ?? 14}
          onChange={(v) => setContent(tab, v)}
          onRun={() => runTab(tab)}
          suggest={(before) => (tab.connectionId.value ? api().suggestions(tab.connectionId.value, tab.database.value, before) : Promise.resolve([]))}
          names={(doc, pos) => (conn ? namesFor(conn, tab.database.value, dialectOf(conn.dbType, language), doc, pos) : Promise.resolve(null))}
          handle={(h) => editors.set(tab.id, h)}
        />
        <div class="answer">
          {tab.running.value && <div class="running" role="status">{t("query.running")}</div>}
          {tab.error.value && (
            <div class="query-error" role="alert">
              <pre class="error-text">{tab.error.value}</pre>
            </div>
          )}
          {result && !tab.error.value && (
            <Results
              result={result}
              tabId={tab.id}
              onFirstDraw={() => {
                if (runMarks.started) {
                  performance.measure("quorvanta:first-rows", { start: runMarks.started, end: performance.now() });
                  runMarks.started = 0;
                }
              }}
            />
          )}
          {!result && !tab.error.value && !tab.running.value && <p class="empty-state">{t("query.hint", { keys: runKeys.join("+") })}</p>}
        </div>
      </div>
    </div>
  );
}
