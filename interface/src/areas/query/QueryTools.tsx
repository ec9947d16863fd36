// A query tab's tools beside Run: explain a statement, check it, and run every statement in turn.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { QueryResult } from "../../core/types";
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { settings } from "../../stores/settings";
import { timeUnitOf, toResultView } from "../../stores/results";
import { connections } from "../../stores/connections";
import { activeTab, type Tab } from "../../stores/tabs";
import { dialog } from "../../stores/ui";
import { Dialog } from "../../ui/Dialog";
import { queryApi, type Finding, type Validation } from "./api";
import { editors, needsConfirmation, withTimeRange } from "./run";
import { batchStates, splitStatements, type Statement, type StatementState } from "./statements";
import { coreText } from "../../stores/coreText";

/** The selection when there is one, else the whole text. */
function textOf(tab: Tab): string {
  return (editors.get(tab.id)?.runText() ?? tab.content.value).trim();
}

function queryTab(): Tab | null {
  const tab = activeTab();
  return tab && tab.kind === "query" ? tab : null;
}

function open(render: (close: () => void) => ComponentChildren) {
  dialog.value = { kind: "custom", render };
}

export function explainTab(tab: Tab | null = queryTab()): void {
  if (!tab) return;
  const text = textOf(tab);
  open((close) => <ExplainDialog connectionId={tab.connectionId.value ?? ""} text={text} onClose={close} />);
}

export function checkTab(tab: Tab | null = queryTab()): void {
  if (!tab) return;
  const text = textOf(tab);
  open((close) => <CheckDialog text={text} onClose={close} />);
}

export function runAllOfTab(tab: Tab | null = queryTab()): void {
  if (!tab) return;
  const text = withTimeRange(tab, editors.get(tab.id)?.runText() ?? tab.content.value);
  if (text === null) return;
  const statements = splitStatements(text);
  const start = () => open((close) => <BatchDialog tab={tab} statements={statements} onClose={close} />);
  const rules = settings.value?.security.controller;
  const risky = statements.filter((s) => needsConfirmation(s.text, rules));
  if (risky.length) dialog.value = { kind: "confirm-run", statement: risky.map((s) => s.text).join(";\n"), run: start };
  else start();
}

function ExplainDialog(p: { connectionId: string; text: string; onClose: () => void }) {
  const [plan, setPlan] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!p.text) return setError(t("query.nothingToRun"));
    queryApi.explain(p.connectionId, p.text).then(setPlan, (e) => setError(errorMessage(e)));
  }, []);
  return (
    <Dialog title={t("query.explainTitle")} onClose={p.onClose} wide closeLabel={t("common.close")}>
      <code class="q preview">{p.text}</code>
      {plan === null && !error && <p role="status">{t("common.loading")}</p>}
      {plan !== null && (
        <pre class="plan" aria-label={t("query.plan")}>
          {coreText(plan)}
        </pre>
      )}
      {error && <pre class="error-text" role="alert">{error}</pre>}
    </Dialog>
  );
}

function FindingList(p: { label: string; items: Finding[] }) {
  if (!p.items.length) return null;
  return (
    <section>
      <h3>{p.label}</h3>
      <ul class="list" aria-label={p.label}>
        {p.items.map((f) => (
          <li class="list-item">{t("query.findingAt", { line: f.line, column: f.column, message: coreText(f.message) })}</li>
        ))}
      </ul>
    </section>
  );
}

function CheckDialog(p: { text: string; onClose: () => void }) {
  const [found, setFound] = useState<Validation | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!p.text) return setError(t("query.nothingToRun"));
    queryApi.validate(p.text).then(setFound, (e) => setError(errorMessage(e)));
  }, []);
  const clean = found && found.valid && !found.errors.length && !found.warnings.length && !found.suggestions.length;
  return (
    <Dialog title={t("query.checkTitle")} onClose={p.onClose} wide closeLabel={t("common.close")}>
      <code class="q preview">{p.text}</code>
      {!found && !error && <p role="status">{t("common.loading")}</p>}
      {found && (
        <p role="status" class={found.valid ? "ok" : "bad"}>
          {clean ? t("query.checkClean") : found.valid ? t("query.checkValid") : t("query.checkInvalid")}
        </p>
      )}
      {found && (
        <>
          <FindingList label={t("query.checkErrors")} items={found.errors} />
          <FindingList label={t("query.checkWarnings")} items={found.warnings} />
          <FindingList label={t("query.checkSuggestions")} items={found.suggestions} />
        </>
      )}
      {error && <pre class="error-text" role="alert">{error}</pre>}
    </Dialog>
  );
}

interface Outcome {
  states: StatementState[];
  results: QueryResult[];
  error: string | null;
}

function BatchDialog(p: { tab: Tab; statements: Statement[]; onClose: () => void }) {
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const connectionId = p.tab.connectionId.value;
  useEffect(() => {
    if (!connectionId || !p.statements.length) return;
    const started = performance.now();
    queryApi
      .batch(connectionId, p.tab.database.value ?? "", p.statements.map((s) => s.text))
      .then(
        (results) => setOutcome({ states: p.statements.map(() => "done"), results: results.map((r) => ({ ...r, executionTime: r.executionTime ?? Math.round(performance.now() - started) })), error: null }),
        (e) => {
          const error = errorMessage(e);
          setOutcome({ states: batchStates(p.statements.length, error), results: [], error });
        },
      );
  }, []);

  const show = (i: number) => {
    const r = outcome?.results[i];
    if (!r) return;
    p.tab.result.value = toResultView(r, r.executionTime ?? 0, timeUnitOf(connections.value.find((c) => c.id === p.tab.connectionId.value)));
    p.tab.lastQuery.value = p.statements[i].text;
    p.tab.error.value = null;
    p.onClose();
  };

  const stateText = (i: number): string => {
    if (!outcome) return t("query.running");
    const s = outcome.states[i];
    if (s === "done") {
      const r = outcome.results[i];
      return r ? t("query.batchRows", { n: r.rowCount ?? 0 }) : t("query.batchDone");
    }
    return s === "failed" ? t("query.failed") : t("query.batchSkipped");
  };

  return (
    <Dialog title={t("query.batchTitle")} onClose={p.onClose} wide closeLabel={t("common.close")}>
      {!connectionId && <p role="alert">{t("query.noConnection")}</p>}
      {connectionId && !p.statements.length && <p role="alert">{t("query.nothingToRun")}</p>}
      {outcome?.error && <pre class="error-text" role="alert">{outcome.error}</pre>}
      {outcome && !outcome.error && <p role="status">{t("query.batchAllDone", { n: p.statements.length })}</p>}
      <ol class="list batch" aria-label={t("query.batchStatements")}>
        {p.statements.map((s, i) => (
          <li class={"list-item " + (outcome?.states[i] ?? "running")}>
            <strong>{t("query.statementAt", { n: i + 1, line: s.line })}</strong>
            <code class="q">{s.text}</code>
            <div class="meta">
              <span>{stateText(i)}</span>
            </div>
            {outcome?.results[i] && (
              <div class="actions">
                <button type="button" aria-label={t("query.batchShow", { n: i + 1 })} onClick={() => show(i)}>
                  {t("query.batchShowShort")}
                </button>
              </div>
            )}
          </li>
        ))}
      </ol>
    </Dialog>
  );
}
