// Messages shown to the person: the core's error texts as they come, and short confirmations.
import { signal } from "@preact/signals";
import { CommandError } from "../core/channel";
import { coreText } from "./coreText";

export interface Notice {
  id: number;
  kind: "error" | "info";
  text: string;
}

export const notices = signal<Notice[]>([]);
let next = 1;

export function notify(kind: Notice["kind"], text: string, ms = kind === "error" ? 12000 : 4000): void {
  const n = { id: next++, kind, text };
  notices.value = [...notices.value, n].slice(-5);
  if (ms > 0) setTimeout(() => dismiss(n.id), ms);
}

export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

/** The text of a failure: the core's own words for a command error. */
export function errorMessage(e: unknown): string {
  if (e instanceof CommandError) return coreText(e.message);
  if (e instanceof Error) return coreText(e.message);
  return String(e);
}

export function reportError(e: unknown): void {
  notify("error", errorMessage(e));
}
