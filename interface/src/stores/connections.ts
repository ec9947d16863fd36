// Saved connections and their live statuses.
import { signal, computed } from "@preact/signals";
import { api } from "../core/api";
import type { ConnectionConfig, ConnectionStatus, ConnectionTestResult } from "../core/types";

export const connections = signal<ConnectionConfig[]>([]);
export const statuses = signal<Record<string, ConnectionStatus>>({});
export const selectedConnectionId = signal<string | null>(null);
export const loaded = signal(false);
/** Ids with a connect or disconnect under way. */
export const busy = signal<Record<string, boolean>>({});

export const selectedConnection = computed(
  () => connections.value.find((c) => c.id === selectedConnectionId.value) ?? null,
);

export function stateOf(id: string): ConnectionStatus["status"] {
  return statuses.value[id]?.status ?? "disconnected";
}

export async function loadConnections(): Promise<void> {
  // Both at once, so that the list is drawn with its states.
  const [list] = await Promise.all([api().getConnections(), refreshStatuses().catch(() => undefined)]);
  connections.value = inOrder(list);
  loaded.value = true;
}

/**
 * The connections in the order they were made in (the core answers them in no order of its
 * own); the name, then the id, between ones of the same moment or of none.
 */
export function inOrder(list: ConnectionConfig[]): ConnectionConfig[] {
  const made = (c: ConnectionConfig) => {
    const at = c.created_at ? Date.parse(c.created_at) : NaN;
    return Number.isNaN(at) ? Infinity : at;
  };
  return [...list].sort((a, b) => made(a) - made(b) || a.name.localeCompare(b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** Settles once the saved connections have been read (at once when they have been). */
export function connectionsLoaded(): Promise<void> {
  if (loaded.value) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = loaded.subscribe((v) => {
      if (!v) return;
      queueMicrotask(() => stop());
      resolve();
    });
  });
}

/**
 * The statuses to show from the core's answer. The core tests a connection again on many
 * requests (the statuses themselves, the list of its databases, the tree), and shows it as
 * "connecting" while a test runs: a connection shown as connected stays so through such a test,
 * unless this page is connecting it, until an answer says how the test ended.
 */
export function shownStatuses(
  before: Record<string, ConnectionStatus>,
  answer: Record<string, ConnectionStatus>,
  connecting: Record<string, boolean>,
): Record<string, ConnectionStatus> {
  const out = { ...answer };
  for (const [id, s] of Object.entries(answer))
    if (s.status === "connecting" && before[id]?.status === "connected" && !connecting[id]) out[id] = { ...s, status: "connected" };
  return out;
}

// One request for the statuses at a time: requests that overlapped would each see the others'
// tests under way, and their answers could come in the wrong order. What is asked for while a
// request runs is served by one more request after it, so that no caller gets statuses older
// than its asking.
let statusRequest: Promise<void> | null = null;
let nextStatusRequest: Promise<void> | null = null;

export function refreshStatuses(): Promise<void> {
  if (!statusRequest) {
    statusRequest = (async () => {
      try {
        const answer = (await api().getAllStatuses()) ?? {};
        statuses.value = shownStatuses(statuses.value, answer, busy.value);
      } finally {
        statusRequest = null;
      }
    })();
    return statusRequest;
  }
  nextStatusRequest ??= statusRequest
    .catch(() => undefined)
    .then(() => {
      nextStatusRequest = null;
      return refreshStatuses();
    });
  return nextStatusRequest;
}

let timer: ReturnType<typeof setInterval> | null = null;
/** Keeps the statuses current while the page is open. */
export function watchStatuses(ms = 5000): void {
  if (timer) return;
  timer = setInterval(() => {
    if (typeof document !== "undefined" && document.hidden) return;
    refreshStatuses().catch(() => undefined);
  }, ms);
}

export function newId(): string {
  const c = globalThis.crypto;
  if (c && "randomUUID" in c) return c.randomUUID();
  return "c-" + Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
}

/** Stores a new connection (isNew) or the changes of a saved one; secrets left empty are kept. */
export async function saveConnection(config: ConnectionConfig, isNew: boolean): Promise<string> {
  let id = config.id;
  if (isNew) id = await api().createConnection(config);
  else await api().updateConnection(config);
  await loadConnections();
  return id;
}

export async function deleteConnection(id: string): Promise<void> {
  await api().deleteConnection(id);
  if (selectedConnectionId.value === id) selectedConnectionId.value = null;
  await loadConnections();
}

/** A copy under a new id and name; its secrets are not known to the interface and stay empty. */
export function duplicateOf(c: ConnectionConfig, suffix: string): ConnectionConfig {
  const copy: ConnectionConfig = JSON.parse(JSON.stringify(c));
  copy.id = newId();
  copy.name = c.name + suffix;
  copy.created_at = null;
  copy.updated_at = null;
  return copy;
}

export async function testConnection(id: string): Promise<ConnectionTestResult> {
  try {
    return await api().testConnection(id);
  } finally {
    refreshStatuses().catch(() => undefined);
  }
}

function setBusy(id: string, on: boolean) {
  const b = { ...busy.value };
  if (on) b[id] = true;
  else delete b[id];
  busy.value = b;
}

export async function connect(id: string): Promise<void> {
  setBusy(id, true);
  statuses.value = { ...statuses.value, [id]: { ...(statuses.value[id] ?? emptyStatus(id)), status: "connecting" } };
  try {
    await api().connect(id);
  } finally {
    setBusy(id, false);
    await refreshStatuses().catch(() => undefined);
  }
}

export async function disconnect(id: string): Promise<void> {
  setBusy(id, true);
  try {
    await api().disconnect(id);
  } finally {
    setBusy(id, false);
    await refreshStatuses().catch(() => undefined);
  }
}

function emptyStatus(id: string): ConnectionStatus {
  return { id, status: "disconnected", last_connected: null, error: null, latency: null };
}
