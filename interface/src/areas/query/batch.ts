// Run all: a tab's statements run one after another, each with its own state, stopped like a
// single run (the request goes away and the core ends the server's), and the outcome kept with
// the tab once the dialog that shows it is closed.
import { signal, type Signal } from "@preact/signals";
import type { QueryResult } from "../../core/types";
import { errorMessage } from "../../stores/notices";
import { lastRun, type Tab } from "../../stores/tabs";
import { isAbort, queryApi } from "./api";
import type { Statement } from "./statements";

export type StepState = "waiting" | "running" | "done" | "failed" | "stopped" | "skipped";

export interface BatchStep {
  statement: Statement;
  state: StepState;
  result: QueryResult | null;
  error: string | null;
  /** From sending the statement to its answer. */
  ms: number | null;
}

export interface BatchRun {
  steps: BatchStep[];
  running: boolean;
  /** Stopped by the person before every statement had run. */
  stopped: boolean;
  /** Why the run could not start (no connection). */
  error: string | null;
  started: Date;
  ended: Date | null;
}

const runs = new Map<string, Signal<BatchRun | null>>();
const aborts = new Map<string, AbortController>();

/** The tab's latest Run all, while it runs and after it ended. */
export function batchOf(tabId: string): Signal<BatchRun | null> {
  let r = runs.get(tabId);
  if (!r) runs.set(tabId, (r = signal(null)));
  return r;
}

/** Whether the tab's Run all is running. */
export function batchRunning(tabId: string): boolean {
  return !!batchOf(tabId).value?.running;
}

/**
 * Stops the tab's Run all: the running statement's request is abandoned, so the core stops it
 * at the server, and the statements after it do not run. False when nothing was running.
 */
export function stopBatch(tabId: string): boolean {
  const abort = aborts.get(tabId);
  if (!abort) return false;
  abort.abort();
  return true;
}

/**
 * The core's refusal of one statement sent alone names it as the first: here it is named by
 * its place in the whole run, in either language.
 */
export function renumber(error: string, n: number): string {
  return error
    .replace(/^(\u7b2c\s*)1(\s*\u6761)/, `$1${n}$2`)
    .replace(/^(Query|Statement|INSERT statement|DELETE statement) 1\b/, `$1 ${n}`);
}

/** The run's statements from the first failure on: that one failed, the later ones did not run. */
function settle(steps: BatchStep[], from: number, state: StepState, error: string | null): BatchStep[] {
  return steps.map((s, i) => (i < from ? s : i === from ? { ...s, state, error } : { ...s, state: "skipped" }));
}

/**
 * Runs the statements of the tab one after another on its connection and database, under the
 * batch's rules (each checked against the statement controller, none kept in the history), and
 * stops at the first that fails.
 */
export async function runBatch(tab: Tab, statements: Statement[], noConnection: string): Promise<void> {
  const state = batchOf(tab.id);
  if (state.value?.running) return;
  const connectionId = tab.connectionId.value;
  const database = tab.database.value ?? "";
  let run: BatchRun = {
    steps: statements.map((statement) => ({ statement, state: "waiting", result: null, error: null, ms: null })),
    running: !!connectionId && statements.length > 0,
    stopped: false,
    error: connectionId ? null : noConnection,
    started: new Date(),
    ended: null,
  };
  const show = (next: BatchRun) => (state.value = run = next);
  show(run);
  if (!run.running || !connectionId) {
    show({ ...run, running: false, ended: new Date() });
    return;
  }
  const abort = new AbortController();
  aborts.set(tab.id, abort);
  let rows = 0;
  let failed = false;
  const begun = performance.now();
  try {
    for (let i = 0; i < run.steps.length; i++) {
      if (abort.signal.aborted) {
        show({ ...run, steps: settle(run.steps, i, "stopped", null), stopped: true });
        break;
      }
      show({ ...run, steps: run.steps.map((s, j) => (j === i ? { ...s, state: "running" } : s)) });
      const sent = performance.now();
      try {
        const [result] = await queryApi.batch(connectionId, database, [run.steps[i].statement.text], abort.signal);
        const ms = Math.round(performance.now() - sent);
        rows += result?.rowCount ?? 0;
        show({ ...run, steps: run.steps.map((s, j) => (j === i ? { ...s, state: "done", result: result ?? null, ms } : s)) });
      } catch (e) {
        if (isAbort(e) || abort.signal.aborted) {
          show({ ...run, steps: settle(run.steps, i, "stopped", null), stopped: true });
        } else {
          failed = true;
          show({ ...run, steps: settle(run.steps, i, "failed", renumber(errorMessage(e), i + 1)) });
        }
        break;
      }
    }
  } finally {
    aborts.delete(tab.id);
    const ms = Math.round(performance.now() - begun);
    show({ ...run, running: false, ended: new Date() });
    lastRun.value = { rows, ms, at: new Date(), ok: !failed && !run.stopped, waited: ms, server: null };
  }
}
