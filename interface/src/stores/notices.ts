// Messages shown to the person: the core's error texts as they come, and short confirmations;
// and the notices the core keeps for the page until it takes them.
import { signal } from "@preact/signals";
import { api } from "../core/api";
import { CommandError } from "../core/channel";
import type { CoreNotice } from "../core/types";
import { coreText, useCoreLanguage } from "./coreText";
import { language, t } from "./i18n";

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

/** Says how a copy to the clipboard went: `copied` (or "Copied") once it is there, else why not. */
export async function noteCopy(copy: Promise<void>, copied?: string): Promise<void> {
  try {
    await copy;
  } catch {
    return notify("error", t("common.copyFailed"));
  }
  notify("info", copied ?? t("common.copied"));
}

/** A core notice as the person reads it: its title, then its message, in the page's language. */
export function coreNoticeText(n: Pick<CoreNotice, "title" | "message">): string {
  return n.message ? coreText(n.title) + "\n" + coreText(n.message) : coreText(n.title);
}

let taking: Promise<void> | null = null;
let again = false;

/**
 * Shows the notices the core keeps for the page (a file kept aside at the start, a store that
 * could not be saved, an import whose page went away): called as the page starts and on the
 * event "notices". A warning or an error stays until the person dismisses it.
 */
export function takeCoreNotices(): Promise<void> {
  if (taking) {
    again = true;
    return taking;
  }
  taking = (async () => {
    do {
      again = false;
      const notices = await api().takeNotices();
      // Shown in the page's language: its catalogue of the core's texts may still be on its way.
      if (notices.length > 0) await useCoreLanguage(language.value).catch(() => undefined);
      for (const n of notices) {
        const kind = n.notification_type === "info" ? "info" : "error";
        notify(kind, coreNoticeText(n), kind === "info" ? 8000 : 0);
      }
    } while (again);
  })()
    .catch(() => undefined)
    .finally(() => {
      taking = null;
    });
  return taking;
}
