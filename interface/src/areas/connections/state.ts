// What the connection dialog's detection knows: the kinds of server the core can detect, and
// what the last Detect found beyond the kind. One connection dialog is open at a time; it takes
// these when it opens and lets them go when it closes, so that an answer that arrives after it
// closed is dropped.
import { signal } from "@preact/signals";
import { errorMessage } from "../../stores/notices";
import { connectionApi, type DetectionAnswer, type DetectionRequest } from "./api";
import type { ConfigSuggestions } from "./model";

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
