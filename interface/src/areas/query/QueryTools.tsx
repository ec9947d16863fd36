// A query tab's tools beside Run: explain a statement, check it, and run every statement in turn.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { reportError } from "../../stores/notices";
import { settings } from "../../stores/settings";
import { timeUnitOf, toResultView } from "../../stores/results";
import { connections } from "../../stores/connections";
import { activeTab, type Tab } from "../../stores/tabs";
import { dialog } from "../../stores/ui";
import { Dialog } from "../../ui/Dialog";
import { checkStatement, explainPlan, type Finding, type Validation } from "./state";
import { useAction } from "../../stores/useAction";
import { editors, needsConfirmation, withTimeRange } from "./run";
import { splitStatements } from "./statements";
import { batchOf, batchRunning, runBatch, stopBatch, type BatchRun, type BatchStep } from "./batch";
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
  // A run under way is shown again, not started twice.
  if (batchRunning(tab.id)) return openBatchDialog(tab);
  const text = withTimeRange(tab, editors.get(tab.id)?.runText() ?? tab.content.value);
  if (text === null) return;
  const statements = splitStatements(text);
  const start = () => {
    void runBatch(tab, statements, t("query.noConnection")).catch(reportError);
    openBatchDialog(tab);
  };
  const rules = settings.value?.security.controller;
  const risky = statements.filter((s) => needsConfirmation(s.text, rules));
  if (risky.length) dialog.value = { kind: "confirm-run", statement: risky.map((s) => s.text).join(";\n"), run: start };
  else start();
}

function ExplainDialog(p: { connectionId: string; text: string; onClose: () => void }) {
  const [plan, setPlan] = useState<string | null>(null);
  const act = useAction();
  const error = act.error;
  useEffect(() => {
    if (!p.text) return act.setError(t("query.nothingToRun"));
    void act.run(() => explainPlan(p.connectionId, p.text), setPlan);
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
  const act = useAction();
  const error = act.error;
  useEffect(() => {
    if (!p.text) return act.setError(t("query.nothingToRun"));
    void act.run(() => checkStatement(p.text), setFound);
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

/** What became of a statement of the run, as its row says it. */
function stepText(step: BatchStep): string {
  switch (step.state) {
    case "waiting":
      return t("query.batchWaiting");
    case "running":
      return t("query.running");
    case "done":
      return (step.result ? t("query.batchRows", { n: step.result.rowCount ?? 0 }) : t("query.batchDone")) + (step.ms !== null ? " · " + t("query.ms", { ms: step.ms }) : "");
    case "failed":
      return t("query.failed");
    case "stopped":
      return t("query.stopped");
    case "skipped":
      return t("query.batchSkipped");
  }
}

/** One line for the whole run: running, all ran, or where it failed or was stopped. */
export function batchSummary(run: BatchRun): string {
  const n = run.steps.length;
  const at = run.steps.findIndex((s) => s.state === "running" || s.state === "failed" || s.state === "stopped");
  if (run.error) return run.error;
  if (run.running) return t("query.batchRunning", { i: at + 1, n });
  if (run.stopped) return t("query.batchStoppedAt", { i: at + 1, n, done: run.steps.filter((s) => s.state === "done").length });
  if (at >= 0) return t("query.batchFailedAt", { i: at + 1, n });
  return t("query.batchAllDone", { n });
}

/** Shows a statement's answer in the tab's grid. */
function showStep(tab: Tab, step: BatchStep): void {
  const r = step.result;
  if (!r) return;
  tab.result.value = toResultView(r, r.executionTime ?? step.ms ?? 0, timeUnitOf(connections.value.find((c) => c.id === tab.connectionId.value)));
  tab.lastQuery.value = step.statement.text;
  tab.error.value = null;
}

export function openBatchDialog(tab: Tab): void {
  open((close) => <BatchDialog tab={tab} onClose={close} />);
}

function BatchDialog(p: { tab: Tab; onClose: () => void }) {
  const run = batchOf(p.tab.id).value;
  if (!run) return null;
  const failed = run.steps.find((s) => s.state === "failed");
  return (
    <Dialog
      title={t("query.batchTitle")}
      onClose={p.onClose}
      // Escape stops a run as it stops a single one; once it ended, it closes.
      onEscape={() => (run.running ? void stopBatch(p.tab.id) : p.onClose())}
      wide
      closeLabel={t("common.close")}
      footer={
        run.running ? (
          <button type="button" class="danger stop" onClick={() => stopBatch(p.tab.id)} title={t("query.stopHint")}>
            {t("query.stop")}
          </button>
        ) : undefined
      }
    >
      <p role="status" class={"batch-summary" + (run.error || failed ? " bad" : "")} data-batch={run.running ? "running" : run.stopped ? "stopped" : failed || run.error ? "failed" : "done"}>
        {batchSummary(run)}
      </p>
      {failed?.error && <pre class="error-text" role="alert">{failed.error}</pre>}
      <ol class="list batch" aria-label={t("query.batchStatements")}>
        {run.steps.map((s, i) => (
          <li class={"list-item " + s.state} data-state={s.state}>
            <strong>{t("query.statementAt", { n: i + 1, line: s.statement.line })}</strong>
            <code class="q">{s.statement.text}</code>
            <div class="meta">
              <span>{stepText(s)}</span>
            </div>
            {s.result && (
              <div class="actions">
                <button
                  type="button"
                  aria-label={t("query.batchShow", { n: i + 1 })}
                  onClick={() => {
                    showStep(p.tab, s);
                    p.onClose();
                  }}
                >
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

/**
 * The tab's latest Run all above its answer, once its dialog is closed: running with Stop, or
 * how it ended, with the dialog a click away.
 */
export function BatchBar(p: { tab: Tab }) {
  const state = batchOf(p.tab.id);
  const run = state.value;
  if (!run || dialog.value) return null;
  const failed = run.error || run.steps.some((s) => s.state === "failed");
  return (
    <div class={"batch-bar" + (failed ? " bad" : "")} role="status" aria-label={t("query.batchTitle")}>
      <span>
        {t("query.batchAt", { time: run.started.toLocaleTimeString(language.value) })} {batchSummary(run)}
      </span>
      {run.running && (
        <button type="button" class="danger stop" onClick={() => stopBatch(p.tab.id)}>
          {t("query.stop")}
        </button>
      )}
      <button type="button" onClick={() => openBatchDialog(p.tab)}>
        {t("query.batchOpen")}
      </button>
      {!run.running && (
        <button type="button" class="icon" aria-label={t("common.dismiss")} title={t("common.dismiss")} onClick={() => (state.value = null)}>
          ×
        </button>
      )}
    </div>
  );
}
