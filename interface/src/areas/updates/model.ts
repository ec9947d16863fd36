// What the updates screen makes of the updater's answers and events: the outcome of a check,
// the progress bar, and the interface's own keys in updater_settings.json.
import type { DownloadProgress, UpdateInfo, UpdateProgressEvent, UpdaterSettings } from "./api";

/** The interface's own key: run a quiet check when the page starts. */
export const CHECK_AT_START = "check_at_start";
const SKIPPED = "skipped_versions";

export type CheckOutcome = "available" | "skipped" | "current";

export function outcomeOf(info: UpdateInfo): CheckOutcome {
  if (!info.available) return "current";
  return info.is_skipped ? "skipped" : "available";
}

/** The versions the person chose to skip, as the core keeps them (texts only). */
export function skippedVersions(s: UpdaterSettings | null): string[] {
  const list = s?.[SKIPPED];
  return Array.isArray(list) ? list.filter((v): v is string => typeof v === "string") : [];
}

export function withoutSkipped(s: UpdaterSettings, version: string): UpdaterSettings {
  return { ...s, [SKIPPED]: skippedVersions(s).filter((v) => v !== version) };
}

export function checksAtStart(s: UpdaterSettings | null): boolean {
  return s?.[CHECK_AT_START] === true;
}

export function withCheckAtStart(s: UpdaterSettings, on: boolean): UpdaterSettings {
  return { ...s, [CHECK_AT_START]: on };
}

/** What the progress bar shows: a share from 0 to 100 when the length is known. */
export interface ProgressView {
  percent: number | null;
  downloaded: number;
  total: number;
  speed: number;
}

export function progressOf(p: DownloadProgress | null | undefined): ProgressView {
  if (!p) return { percent: null, downloaded: 0, total: 0, speed: 0 };
  const known = p.total > 0;
  const raw = known ? p.percentage : NaN;
  const percent = Number.isFinite(raw) ? Math.min(100, Math.max(0, Math.round(raw * 10) / 10)) : null;
  return { percent, downloaded: p.downloaded, total: p.total, speed: Number.isFinite(p.speed) ? p.speed : 0 };
}

/** The view after one event; events of another phase than a running download change nothing. */
export function afterEvent(view: ProgressView, name: string, ev: UpdateProgressEvent): ProgressView {
  if (name === "update-download-started") return progressOf(null);
  if (name === "update-download-completed") {
    const p = ev.progress;
    return { percent: 100, downloaded: p?.downloaded ?? view.downloaded, total: p?.total ?? view.total, speed: 0 };
  }
  if (name === "update-download-progress" && ev.progress) return progressOf(ev.progress);
  return view;
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "0 B";
  let i = 0;
  let v = n;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? String(Math.round(v)) : v.toFixed(v < 10 ? 1 : 0)) + " " + UNITS[i];
}
