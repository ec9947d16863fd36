// The work area's tabs, kept in the core's workspace store, and the queries they run.
import { signal, type Signal } from "@preact/signals";
import { api } from "../core/api";
import { CommandError, isAbort } from "../core/channel";
import type { ConnectionConfig } from "../core/types";
import { builtSeriesName, timeUnitOf, type ResultView, type Rows } from "./results";
import { AnswerReader } from "./answer";
import { coreText } from "./coreText";
import { connections } from "./connections";
import { errorMessage } from "./notices";
import { t } from "./i18n";

/** A screen tab shows one of the registered screens (stores/registry.ts). */
export type TabKind = "query" | "settings" | "screen";

export interface Tab {
  id: string;
  kind: TabKind;
  title: Signal<string>;
  /** Editor text; changes are saved to the workspace after a pause. */
  content: Signal<string>;
  connectionId: Signal<string | null>;
  database: Signal<string | null>;
  running: Signal<boolean>;
  result: Signal<ResultView<Rows> | null>;
  error: Signal<string | null>;
  /** Text of the last statement run (what an export runs again). */
  lastQuery: Signal<string | null>;
  /** The statement of the latest run as it was sent (with the time range), and whether it was stopped. */
  ran: Signal<string | null>;
  stopped: Signal<boolean>;
  /**
   * A screen tab's screen id, and what it shows (a dashboard's id, a bucket, …); a query tab's
   * choices besides its text (its time range). Both are kept with the tab across restarts.
   */
  screen: string | null;
  params: Signal<Record<string, unknown>>;
}

export const tabs = signal<Tab[]>([]);
export const activeTabId = signal<string | null>(null);

export interface LastRun {
  rows: number;
  ms: number;
  at: Date;
  ok: boolean;
  /** From Run to the answer in the page, and the server's own execution time. */
  waited?: number;
  server?: number | null;
}
export const lastRun = signal<LastRun | null>(null);

let seq = 0;
export function tabId(): string {
  // Unique and rising; the order of the tabs is the order the store keeps them in.
  return "tab-" + Date.now().toString(36).padStart(9, "0") + "-" + (seq++).toString(36).padStart(3, "0");
}

function makeTab(id: string, kind: TabKind, title: string, content: string, connectionId: string | null, database: string | null): Tab {
  return {
    id,
    kind,
    title: signal(title),
    content: signal(content),
    connectionId: signal(connectionId),
    database: signal(database),
    running: signal(false),
    result: signal(null),
    error: signal(null),
    lastQuery: signal(null),
    ran: signal(null),
    stopped: signal(false),
    screen: null,
    params: signal({}),
  };
}

const pending = new Map<string, { timer: ReturnType<typeof setTimeout>; save: (keepalive?: boolean) => void }>();

// The store keeps tabs in the order of their first save. A tab's requests go one after the
// other, and a new tab's first save waits for the one before it, so that requests overtaking
// each other can change neither the order nor what is kept (nor bring back a closed tab).
const known = new Set<string>();
const lastRequest = new Map<string, Promise<unknown>>();
let lastFirstSave: Promise<unknown> = Promise.resolve();

function inTurn(id: string, send: () => Promise<unknown>): void {
  const before = lastRequest.get(id) ?? (known.has(id) ? Promise.resolve() : lastFirstSave);
  const done = before.then(send);
  if (!known.has(id)) {
    known.add(id);
    lastFirstSave = done;
  }
  lastRequest.set(id, done);
  void done.then(() => {
    if (lastRequest.get(id) === done) lastRequest.delete(id);
  });
}

/** A tab the store already holds (restored from it). */
function noteStored(id: string): void {
  known.add(id);
}

/** Sends the changes still waiting for their pause at once (the page is going away). */
export function flushTabs(): void {
  for (const { timer, save } of [...pending.values()]) {
    clearTimeout(timer);
    save(true);
  }
}

/** What a screen tab keeps in the workspace store: its screen and what the screen shows. */
function screenContent(tab: Tab): string {
  return JSON.stringify({ screen: tab.screen, params: tab.params.value });
}

function persist(tab: Tab, now = false): void {
  if (tab.kind === "settings") return;
  const waiting = pending.get(tab.id);
  if (waiting) clearTimeout(waiting.timer);
  const save = (keepalive = false) => {
    pending.delete(tab.id);
    const params = tab.kind === "query" && Object.keys(tab.params.value).length > 0 ? JSON.stringify(tab.params.value) : null;
    const send = () =>
      api()
        .saveTab(
          {
            tabId: tab.id,
            title: tab.title.value,
            content: tab.kind === "screen" ? screenContent(tab) : tab.content.value,
            tabType: tab.kind,
            database: tab.database.value,
            connectionId: tab.connectionId.value,
            ...(params !== null ? { params } : {}),
          },
          keepalive,
        )
        .catch(() => undefined);
    // The page is going away: at once, with the request kept alive past it.
    if (keepalive) {
      known.add(tab.id);
      void send();
    } else inTurn(tab.id, send);
  };
  if (now) save();
  else pending.set(tab.id, { timer: setTimeout(() => save(), 600), save });
}

/**
 * The name a tab shows: its title, with its connection's name added where another query tab
 * of another connection has the same title (the `cpu` of two servers).
 */
export function tabLabel(tab: Tab, list: Tab[] = tabs.value): string {
  const title = tab.title.value;
  if (tab.kind !== "query" || !tab.connectionId.value) return title;
  const alike = list.some((o) => o !== tab && o.kind === "query" && o.title.value === title && o.connectionId.value !== tab.connectionId.value);
  if (!alike) return title;
  const name = connections.value.find((c) => c.id === tab.connectionId.value)?.name;
  return name && name !== title ? `${title} · ${name}` : title;
}

export function activeTab(): Tab | null {
  return tabs.value.find((t) => t.id === activeTabId.value) ?? null;
}

export function activate(id: string | null): void {
  activeTabId.value = id;
  api().setActiveTab(id).catch(() => undefined);
}

/**
 * Where a connection's statements run unless the tab says otherwise: the saved database (1.x),
 * bucket (2.x) or storage group (IoTDB).
 */
export function defaultTarget(conn: ConnectionConfig | undefined | null): string | null {
  if (!conn || conn.dbType === "object-storage") return null;
  const v2 = conn.v2Config?.bucket?.trim();
  if (v2) return v2;
  const db = conn.database?.trim();
  return db ? db : null;
}

/**
 * A query tab on a connection. Without a database given it starts on the connection's own
 * (see defaultTarget).
 */
export function openQueryTab(opts: { title: string; content?: string; connectionId?: string | null; database?: string | null }): Tab {
  const connectionId = opts.connectionId ?? null;
  const database = opts.database || targetOf(connectionId);
  const tab = makeTab(tabId(), "query", opts.title, opts.content ?? "", connectionId, database);
  tabs.value = [...tabs.value, tab];
  persist(tab, true);
  activate(tab.id);
  // Opened by the person: what they type next goes into its editor.
  focusRequest.value = tab.id;
  return tab;
}

/** The tab whose editor takes the focus once it is drawn (a tab just opened). */
export const focusRequest = signal<string | null>(null);

function targetOf(connectionId: string | null): string | null {
  return connectionId ? defaultTarget(connections.value.find((c) => c.id === connectionId)) : null;
}

/** The one settings tab, opened or brought forward. */
export function openSettingsTab(title: string): Tab {
  let tab = tabs.value.find((t) => t.kind === "settings");
  if (!tab) {
    tab = makeTab("settings", "settings", title, "", null, null);
    tabs.value = [...tabs.value, tab];
  }
  activate(tab.id);
  return tab;
}

/**
 * A screen's tab: the one with the same screen and key brought forward, or a new one. `key`
 * tells tabs of one screen apart (a dashboard's id); without it the screen has one tab.
 */
export function openScreenTab(screen: string, title: string, params: Record<string, unknown> = {}, key = ""): Tab {
  const id = "screen:" + screen + (key ? ":" + key : "");
  let tab = tabs.value.find((t) => t.id === id);
  if (!tab) {
    tab = makeTab(id, "screen", title, "", null, null);
    tab.screen = screen;
    tabs.value = [...tabs.value, tab];
  } else tab.title.value = title;
  tab.params.value = params;
  persist(tab, true);
  activate(tab.id);
  return tab;
}

export function closeTab(id: string): void {
  const list = tabs.value;
  const i = list.findIndex((t) => t.id === id);
  if (i < 0) return;
  const tab = list[i];
  tabs.value = list.filter((t) => t.id !== id);
  const waiting = pending.get(id);
  if (waiting) (clearTimeout(waiting.timer), pending.delete(id));
  if (tab.kind !== "settings") inTurn(id, () => api().removeTab(id).catch(() => undefined));
  if (activeTabId.value === id) {
    const next = tabs.value[Math.min(i, tabs.value.length - 1)];
    activate(next ? next.id : null);
  }
}

/**
 * Closes every tab of the page. The core's workspace is emptied in one step when this page's
 * window is the only one; beside detached windows, whose tabs it also holds, only this page's
 * tabs leave it.
 */
export async function closeAllTabs(): Promise<void> {
  for (const { timer } of pending.values()) clearTimeout(timer);
  pending.clear();
  const closing = tabs.value.filter((t) => t.kind !== "settings");
  tabs.value = [];
  activeTabId.value = null;
  // Saves already on their way go first: one arriving after the clearing would bring its tab back.
  await Promise.all([lastFirstSave, ...lastRequest.values()]).catch(() => undefined);
  const own = api().channel.info.window;
  const windows = await api()
    .call<string[]>("get_all_windows")
    .catch(() => null);
  if (windows && windows.every((w) => w === own)) {
    await api().call<null>("clear_workspace");
    return;
  }
  await Promise.all(closing.map((t) => api().removeTab(t.id).catch(() => undefined)));
  await api().setActiveTab(null).catch(() => undefined);
}

export function setContent(tab: Tab, text: string): void {
  tab.content.value = text;
  persist(tab);
}

/**
 * Points the tab at a connection and a database. A tab given another connection without a
 * database takes the connection's own (its database, bucket or storage group), however it got
 * the connection.
 */
export function setTarget(tab: Tab, connectionId: string | null, database: string | null): void {
  const moved = connectionId !== tab.connectionId.value;
  tab.connectionId.value = connectionId;
  tab.database.value = database || (moved ? targetOf(connectionId) : null);
  persist(tab);
}

/** Changes what a screen tab shows; kept with the tab across restarts. */
/** `now`: a choice made once (not typed), kept at once rather than after a pause. */
export function setParams(tab: Tab, params: Record<string, unknown>, now = false): void {
  tab.params.value = params;
  persist(tab, now);
}

export function renameTab(tab: Tab, title: string): void {
  tab.title.value = title;
  persist(tab);
}

/** Tabs the core's workspace holds: those of the last run, or of this one before a reload. */
export async function restoreTabs(): Promise<void> {
  const [stored, active] = await Promise.all([api().getWorkspaceTabs(), api().getActiveTab()]);
  // A tab opened in the page while the store was asked is the page's own: it stays as it is.
  // The store keeps them in the order they were opened in.
  const open = tabs.value;
  const list = stored
    .filter((t) => (t.tab_type === "query" || t.tab_type === "screen") && !open.some((o) => o.id === t.id))
    .flatMap((t) => {
      noteStored(t.id);
      if (t.tab_type === "query") {
        const tab = makeTab(t.id, "query", t.title, t.content, t.connection_id, t.database);
        tab.params.value = keptParams(t.params);
        return [tab];
      }
      const tab = makeTab(t.id, "screen", t.title, "", null, null);
      try {
        const kept = JSON.parse(t.content) as { screen?: unknown; params?: unknown };
        if (typeof kept.screen !== "string") return [];
        tab.screen = kept.screen;
        if (kept.params && typeof kept.params === "object") tab.params.value = kept.params as Record<string, unknown>;
      } catch {
        return [];
      }
      return [tab];
    });
  if (list.length === 0) return;
  tabs.value = [...list, ...open];
  if (activeTabId.value && open.some((t) => t.id === activeTabId.value)) return;
  activeTabId.value = active && list.some((t) => t.id === active) ? active : list[list.length - 1].id;
}

/** A query tab's kept choices: an object, or none when what was kept cannot be read. */
function keptParams(text: string | null | undefined): Record<string, unknown> {
  if (!text) return {};
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** A run at least this long, ended while the page was out of sight, is announced. */
export const LONG_RUN_MS = 5000;

/** Through the core, which shows it as the person's notification settings allow. */
function notifyRunDone(tab: Tab, outcome: "success" | "error", rows: number, ms: number): Promise<void> {
  return api()
    .call<null>("send_notification", {
      notification: {
        title: tab.title.value,
        message: t(outcome === "success" ? "app.runDone" : "app.runFailed", { n: rows, seconds: (ms / 1000).toFixed(1) }),
        notification_type: "query_completion",
        duration: null,
        actions: null,
      },
    })
    .then(() => undefined)
    .catch(() => undefined);
}

/** Hook for the performance marks of a run (first rows drawn). */
export const runMarks = { started: 0, answered: 0 };

/** How often the rows that came are drawn while an answer comes. */
const SHOW_EVERY_MS = 250;

/** The abort of each tab's run in progress. */
const runs = new Map<string, AbortController>();

/**
 * The abort of the tab's run in progress, none when the tab runs nothing: aborting it, the page
 * stops waiting at once and the core, seeing the request go away, stops the statement.
 */
export function runAbort(tabId: string): AbortController | undefined {
  return runs.get(tabId);
}

/** Runs a statement of the tab: the whole text or the selection the editor passes. */
export async function runQuery(tab: Tab, text: string, noConnection: string): Promise<void> {
  const connectionId = tab.connectionId.value;
  if (!connectionId) {
    tab.error.value = noConnection;
    tab.result.value = null;
    return;
  }
  const query = text.trim();
  if (!query) return;
  if (runs.has(tab.id)) return;
  const abort = new AbortController();
  runs.set(tab.id, abort);
  tab.running.value = true;
  tab.stopped.value = false;
  tab.error.value = null;
  tab.ran.value = query;
  const started = performance.now();
  runMarks.started = started;
  const conn = connections.value.find((c) => c.id === connectionId);
  const answer = new AnswerReader(timeUnitOf(conn), builtSeriesName(conn, tab.database.value));
  // The grid draws the first rows as soon as they come, then what came since a few times a second.
  let timer: ReturnType<typeof setTimeout> | null = null;
  let shown = false;
  const show = (cut = false) => {
    if (timer) (clearTimeout(timer), (timer = null));
    tab.result.value = answer.view(Math.round(performance.now() - started), cut);
  };
  const line = (v: unknown) => {
    answer.line(v);
    if (!shown) {
      if (answer.held === 0 && answer.series.length === 0) return;
      shown = true;
      tab.lastQuery.value = query;
      return show();
    }
    if (!timer) timer = setTimeout(() => show(), SHOW_EVERY_MS);
  };
  try {
    const { cut } = await api().executeQueryLines({ connectionId, database: tab.database.value, query }, { line, whole: (v) => answer.whole(v as never) }, abort.signal);
    runMarks.answered = performance.now();
    const elapsed = Math.round(performance.now() - started);
    const view = answer.view(elapsed, !answer.done || cut);
    if (answer.failed?.stopped) {
      tab.stopped.value = true;
      tab.result.value = answer.held > 0 ? view : null;
      lastRun.value = { rows: answer.received, ms: elapsed, at: new Date(), ok: false, waited: elapsed, server: null };
      return;
    }
    tab.result.value = view;
    tab.lastQuery.value = query;
    // With no rows to show, what went wrong is the tab's error.
    const none = view.series.length === 0;
    const problem = view.answer?.failed
      ? coreText(view.answer.failed)
      : view.answer?.cut
        ? t("query.answerCut", { n: view.answer.received })
        : null;
    const statementError = none && view.errors.length > 0 ? view.errors.map((e) => e.text).join("\n") : null;
    tab.error.value = none && problem ? problem : statementError;
    const ok = !statementError && !problem;
    lastRun.value = { rows: view.rowCount, ms: view.executionTime ?? elapsed, at: new Date(), ok, waited: elapsed, server: view.executionTime };
    if (elapsed >= LONG_RUN_MS && typeof document !== "undefined" && document.hidden)
      void notifyRunDone(tab, ok ? "success" : "error", view.rowCount, elapsed);
  } catch (e) {
    const waited = Math.round(performance.now() - started);
    if (isAbort(e) || abort.signal.aborted) {
      // Stopped by the person: no error, the tab says so (with the rows that came).
      tab.stopped.value = true;
      tab.result.value = answer.held > 0 ? answer.view(waited, true) : null;
      lastRun.value = { rows: answer.received, ms: waited, at: new Date(), ok: false, waited, server: null };
      return;
    }
    tab.result.value = null;
    tab.error.value = errorMessage(e);
    lastRun.value = { rows: 0, ms: waited, at: new Date(), ok: false };
    if (!(e instanceof CommandError) && !(e instanceof SyntaxError)) throw e;
  } finally {
    if (timer) clearTimeout(timer);
    runs.delete(tab.id);
    tab.running.value = false;
  }
}
