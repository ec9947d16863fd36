// One query tab: target connection and database, the editor, Run, and the answer.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../core/types";
import { t } from "../../stores/i18n";
import { connections, stateOf } from "../../stores/connections";
import { focusRequest, runMarks, setContent, setTarget, type Tab } from "../../stores/tabs";
import { reportError } from "../../stores/notices";
import { settings, shortcuts, theme } from "../../stores/settings";
import { dialog } from "../../stores/ui";
import type { Results as ResultsView } from "./Results";
import { languageOf } from "./queryLanguage";
import { dialectOf, namesFor } from "./names";
import { BatchBar, checkTab, explainTab, runAllOfTab } from "./QueryTools";
import { editors, runTab, stopRun } from "./run";
import { databasesOf, suggestionsFor } from "./state";
import { chooseRange, QUICK_RANGES, rangeOf, utcFieldText, type QuickRange, type TimeRange } from "./timeRange";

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

export function QueryScreen(p: { tab: Tab }) {
  const tab = p.tab;
  const conn = connections.value.find((c) => c.id === tab.connectionId.value) ?? null;
  const runKeys = shortcuts.value.find((s) => s.id === "execute_query")?.keys ?? ["Ctrl", "Enter"];
  const language = languageOf(conn?.dbType, conn?.defaultQueryLanguage, conn?.version);
  const loaded = useViews();
  if (!loaded) return <p class="empty-state">{t("common.loading")}</p>;
  const { Editor, Results } = loaded;

  return (
    <div class="query-tab">
      <QueryToolbar tab={tab} conn={conn} language={language} runKeys={runKeys} />
      <div
        class="query-split"
        onKeyDown={(e) => {
          if (e.key === "Escape" && stopRun(tab.id)) e.preventDefault();
        }}
      >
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
          suggest={(before) => suggestionsFor(tab.connectionId.value, tab.database.value, before)}
          names={(doc, pos) => (conn ? namesFor(conn, tab.database.value, dialectOf(conn.dbType, language), doc, pos) : Promise.resolve(null))}
          handle={(h) => {
            editors.set(tab.id, h);
            // A tab just opened takes the keys typed next.
            if (focusRequest.value === tab.id) {
              focusRequest.value = null;
              requestAnimationFrame(() => h.focus());
            }
          }}
        />
        <Answer tab={tab} Results={Results} runKeys={runKeys} />
      </div>
    </div>
  );
}

/** The tab's toolbar: its connection and database, its language and time range, and what it runs. */
function QueryToolbar({ tab, conn, language, runKeys }: { tab: Tab; conn: ConnectionConfig | null; language: string; runKeys: string[] }) {
  const [databases, setDatabases] = useState<string[]>([]);
  const listId = useRef("dbs-" + ++dbId).current;
  const connected = conn ? stateOf(conn.id) === "connected" : false;
  useEffect(() => {
    if (!conn || !connected || conn.dbType === "object-storage") return setDatabases([]);
    databasesOf(conn.id).then(setDatabases);
  }, [conn?.id, connected]);
  const ranges = conn !== null && (conn.dbType === "influxdb" || conn.dbType === "iotdb");
  return (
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
      {ranges && <TimeRangeControl tab={tab} />}
      <span class="spacer" />
      <button type="button" class="primary" onClick={() => runTab(tab)} disabled={tab.running.value} title={runKeys.join("+")}>
        {tab.running.value ? t("query.running") : t("query.run")}
      </button>
      {tab.running.value && (
        <button type="button" class="danger stop" onClick={() => stopRun(tab.id)} title={t("query.stopHint")}>
          {t("query.stop")}
        </button>
      )}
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
  );
}

/** The tab's answer: a Run all's steps, running or stopped, the statement that ran, its error or its results. */
function Answer({ tab, Results, runKeys }: { tab: Tab; Results: typeof ResultsView; runKeys: string[] }) {
  const result = tab.result.value;
  return (
    <div class="answer">
      <BatchBar tab={tab} />
      {tab.running.value && <div class="running" role="status">{t("query.running")}</div>}
      {tab.stopped.value && !tab.running.value && (
        <div class="stopped" role="status" data-stopped="true">
          <strong>{t("query.stopped")}</strong>{" "}
          <span>{result?.answer && result.answer.held > 0 ? t("query.stoppedAfter", { n: result.answer.held }) : t("query.stoppedText")}</span>
        </div>
      )}
      {tab.ran.value && tab.ran.value !== tab.content.value.trim() && (
        <p class="ran-statement" role="note" aria-label={t("query.ranStatement")}>
          <span>{t("query.ranStatement")}:</span> <code class="q">{tab.ran.value}</code>
        </p>
      )}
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
      {!result && !tab.error.value && !tab.running.value && !tab.stopped.value && <p class="empty-state">{t("query.hint", { keys: runKeys.join("+") })}</p>}
    </div>
  );
}

type RangeChoice = "" | QuickRange | "custom";

const RANGE_LABEL: Record<QuickRange, string> = {
  "5m": "query.range5m",
  "15m": "query.range15m",
  "1h": "query.range1h",
  "6h": "query.range6h",
  "24h": "query.range24h",
  "7d": "query.range7d",
  "30d": "query.range30d",
};

/** "Time range": none, a quick range up to now, or a custom from–to in UTC, the zone the grid shows. */
function TimeRangeControl(p: { tab: Tab }) {
  const chosen = rangeOf(p.tab.id);
  const range = chosen.value;
  const choice: RangeChoice = !range ? "" : range.kind === "quick" ? range.last : "custom";
  const set = (r: TimeRange | null) => chooseRange(p.tab, r);
  const choose = (v: RangeChoice) => {
    if (v === "") return set(null);
    if (v !== "custom") return set({ kind: "quick", last: v });
    const now = Date.now();
    set({ kind: "custom", from: utcFieldText(now - 3600_000), to: utcFieldText(now) });
  };
  return (
    <span class="inline time-range" role="group" aria-label={t("query.timeRange")}>
      <label class="inline">
        <span>{t("query.timeRange")}</span>
        <select value={choice} onChange={(e) => choose((e.target as HTMLSelectElement).value as RangeChoice)}>
          <option value="">{t("query.rangeNone")}</option>
          {QUICK_RANGES.map((q) => (
            <option value={q}>{t(RANGE_LABEL[q])}</option>
          ))}
          <option value="custom">{t("query.rangeCustom")}</option>
        </select>
      </label>
      {range?.kind === "custom" && (
        <>
          <label class="inline">
            <span>{t("query.rangeFrom")}</span>
            <input type="datetime-local" step={1} value={range.from} onChange={(e) => set({ ...range, from: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="inline">
            <span>{t("query.rangeTo")}</span>
            <input type="datetime-local" step={1} value={range.to} onChange={(e) => set({ ...range, to: (e.target as HTMLInputElement).value })} />
          </label>
          <span class="range-zone" title={t("query.rangeZoneHint")}>{t("query.rangeZone")}</span>
        </>
      )}
    </span>
  );
}
