// What the connection dialog's detection knows: the kinds of server the core can detect, and
// what the last Detect found beyond the kind. One connection dialog is open at a time; it takes
// these when it opens and lets them go when it closes, so that an answer that arrives after it
// closed is dropped.
import { signal } from "@preact/signals";
import type { ConnectionConfig } from "../../core/types";
import { saveConnection, selectedConnectionId } from "../../stores/connections";
import { coreText } from "../../stores/coreText";
import { t } from "../../stores/i18n";
import { errorMessage, notify } from "../../stores/notices";
import { resetConnection } from "../../stores/tree";
import { connectionApi, type DetectionAnswer, type DetectionRequest } from "./api";
import { configOf, detectedKind, type ConfigSuggestions, type FormState } from "./model";

export type { ConnectionInfo, PoolStats } from "./api";

/** What the last detection found beyond the kind: whether the credentials lead in, and the core's proposals. */
export interface Detection {
  valid: boolean | null;
  suggestions: ConfigSuggestions | null;
  error: string | null;
}

/** The kinds `get_supported_database_types` names; empty until it answers. */
export const detectableKinds = signal<string[]>([]);
/** What the last Detect found; null before one, and while the next one runs. */
export const detection = signal<Detection | null>(null);

let session = 0;

/** The dialog opens: asks for the kinds; answers the function that ends the dialog's hold. */
export function openDetection(): () => void {
  const mine = ++session;
  detectableKinds.value = [];
  detection.value = null;
  connectionApi.supportedTypes().then(
    (k) => void (session === mine && (detectableKinds.value = Array.isArray(k) ? k : [])),
    () => void (session === mine && (detectableKinds.value = [])),
  );
  return () => {
    if (session !== mine) return;
    session++;
    detectableKinds.value = [];
    detection.value = null;
  };
}

/** After a detection that named the kind: whether the server accepts the settings typed, and the core's proposals. */
export async function readDetection(request: DetectionRequest, result: DetectionAnswer["result"]): Promise<void> {
  const mine = session;
  const [valid, suggestions] = await Promise.allSettled([connectionApi.validateDetected(request), connectionApi.suggestions(result)]);
  if (session !== mine) return;
  detection.value = {
    valid: valid.status === "fulfilled" ? valid.value : null,
    suggestions: suggestions.status === "fulfilled" ? suggestions.value : null,
    error: [valid, suggestions].map((x) => (x.status === "rejected" ? errorMessage(x.reason) : "")).filter(Boolean).join("\n") || null,
  };
}

/** What the dialog says after an action; `type` is the kind of server a detection found. */
export interface Said {
  ok: boolean;
  text: string;
  type?: string;
}

/** Asks the server what it is; once the kind is known, also whether it takes the settings typed. */
export async function detectServer(request: DetectionRequest): Promise<Said> {
  detection.value = null;
  const r = await connectionApi.detectVersion(request);
  const info = r.result?.version_info;
  if (!info || !detectedKind(info.detected_type)) return { ok: false, text: coreText(r.result?.error_message) || t("connections.detectNone") };
  await readDetection(request, r.result);
  return { ok: true, text: t("connections.detected", { type: info.database_type, version: info.version }), type: info.detected_type };
}

/** The kind of server at the address, from its answer alone. */
export function quickDetect(host: string, port: number): Promise<string> {
  detection.value = null;
  return connectionApi.quickDetect(host, port);
}

/**
 * Tests the settings of the form: a saved connection by its id while no secret was typed (the
 * core holds them), otherwise the settings as typed.
 */
export async function testForm(f: FormState, editing: ConnectionConfig | null): Promise<Said> {
  const secretsTyped = f.password || f.token || f.secretKey || f.proxyPassword;
  const r = editing && !secretsTyped ? await connectionApi.test(editing.id) : await connectionApi.testNew(configOf(f));
  if (r.success) return { ok: true, text: t("connections.testOk", { ms: r.latency ?? 0 }) + (r.server_version ? " · " + r.server_version : "") };
  return { ok: false, text: coreText(r.error) ?? t("connections.testFailed") };
}

/** Saves the form's connection, selects it and says so; its tree starts afresh. */
export async function saveForm(f: FormState, isNew: boolean): Promise<void> {
  const config = configOf(f);
  const id = await saveConnection(config, isNew);
  resetConnection(id);
  selectedConnectionId.value = id;
  notify("info", t("connections.saved", { name: config.name }));
}

export const connectionInfo = (connectionId: string) => connectionApi.info(connectionId);
export const poolStats = (connectionId: string) => connectionApi.poolStats(connectionId);
export const healthOfAll = () => connectionApi.healthAll();
/** Starts the core's watch over every connection, at the interval in seconds, or stops it. */
export const watchConnections = (on: boolean, seconds: number) => (on ? connectionApi.startMonitoring(seconds) : connectionApi.stopMonitoring());
