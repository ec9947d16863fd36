// The updates area's state: the last check, the download and its progress, the installation,
// and the updater's settings. One download at a time, as the core expects.
import { signal } from "@preact/signals";
import { errorMessage } from "../../stores/notices";
import { DOWNLOAD_EVENTS, updaterApi, type ReleaseNotesFile, type UpdateInfo, type UpdateProgressEvent, type UpdaterSettings } from "./api";
import { afterEvent, checksAtStart, progressOf, type ProgressView } from "./model";

export const info = signal<UpdateInfo | null>(null);
export const checking = signal(false);
export const checkError = signal<string | null>(null);
export const checkedAt = signal<Date | null>(null);

export type DownloadPhase = "idle" | "downloading" | "done" | "failed";
export const phase = signal<DownloadPhase>("idle");
export const progress = signal<ProgressView>(progressOf(null));
export const downloadError = signal<string | null>(null);
export const packagePath = signal<string | null>(null);
/** The version the downloaded package belongs to. */
export const packageVersion = signal<string | null>(null);

export type InstallPhase = "idle" | "installing" | "started" | "closing" | "failed";
export const installPhase = signal<InstallPhase>("idle");
export const installError = signal<string | null>(null);

export const updaterSettings = signal<UpdaterSettings | null>(null);
export const settingsError = signal<string | null>(null);
export const builtin = signal<boolean | null>(null);

let watched: unknown = null;
function watchEvents(): void {
  const channel = updaterApi.events();
  if (watched === channel) return;
  watched = channel;
  for (const name of DOWNLOAD_EVENTS)
    channel.on(name, (payload) => {
      const ev = payload as UpdateProgressEvent;
      if (phase.value !== "downloading") return;
      progress.value = afterEvent(progress.value, name, ev);
    });
}

/** One check; its failure is kept in `checkError` for the screen to show. */
export async function checkNow(): Promise<UpdateInfo | null> {
  if (checking.value) return info.value;
  checking.value = true;
  checkError.value = null;
  try {
    const answer = await updaterApi.check();
    info.value = answer;
    checkedAt.value = new Date();
    return answer;
  } catch (e) {
    checkError.value = errorMessage(e);
    return null;
  } finally {
    checking.value = false;
  }
}

export async function loadUpdaterSettings(): Promise<UpdaterSettings | null> {
  try {
    const s = await updaterApi.settings();
    updaterSettings.value = s;
    settingsError.value = null;
    return s;
  } catch (e) {
    settingsError.value = errorMessage(e);
    return null;
  }
}

export async function saveUpdaterSettings(next: UpdaterSettings): Promise<void> {
  try {
    updaterSettings.value = await updaterApi.saveSettings(next);
    settingsError.value = null;
  } catch (e) {
    settingsError.value = errorMessage(e);
  }
}

export async function loadBuiltin(): Promise<void> {
  if (builtin.value !== null) return;
  builtin.value = await updaterApi.builtinSupported().catch(() => false);
}

/** Downloads the package of the last check; `forInstall` goes through the core's download-for-install. */
export async function download(forInstall = false): Promise<string | null> {
  const i = info.value;
  if (!i || !i.download_url || phase.value === "downloading") return null;
  watchEvents();
  phase.value = "downloading";
  progress.value = progressOf(null);
  downloadError.value = null;
  packagePath.value = null;
  installPhase.value = "idle";
  installError.value = null;
  try {
    const path = forInstall
      ? await updaterApi.downloadForInstall(i.download_url, i.latest_version)
      : await updaterApi.download(i.download_url, i.latest_version);
    packagePath.value = path;
    packageVersion.value = i.latest_version;
    progress.value = { ...progress.value, percent: 100, speed: 0 };
    phase.value = "done";
    return path;
  } catch (e) {
    downloadError.value = errorMessage(e);
    phase.value = "failed";
    return null;
  }
}

/** Installs the downloaded package; `exit`: the core ends the application once the installer runs. */
export async function install(exit: boolean): Promise<boolean> {
  const path = packagePath.value;
  if (!path || installPhase.value === "installing") return false;
  watchEvents();
  installPhase.value = "installing";
  installError.value = null;
  try {
    if (exit) await updaterApi.installAndExit(path);
    else await updaterApi.install(path);
    installPhase.value = exit ? "closing" : "started";
    return true;
  } catch (e) {
    installError.value = errorMessage(e);
    installPhase.value = "failed";
    return false;
  }
}

/** Skips the version of the last check and checks again. */
export async function skip(): Promise<void> {
  const i = info.value;
  if (!i) return;
  await updaterApi.skip(i.latest_version);
  await loadUpdaterSettings();
  await checkNow();
}

/** The check the settings ask for when the page starts: answers the update worth announcing. */
export async function checkAtStart(): Promise<UpdateInfo | null> {
  const s = await loadUpdaterSettings();
  if (!checksAtStart(s)) return null;
  const answer = await checkNow();
  return answer && answer.available && !answer.is_skipped ? answer : null;
}

export type { ReleaseNotesFile };

/** The names of the release notes the program carries. */
export function carriedNotes(): Promise<string[]> {
  return updaterApi.notesFiles();
}

/** One of the release notes the program carries, by its name. */
export function carriedNote(name: string): Promise<ReleaseNotesFile> {
  return updaterApi.notesFile("docs/release-notes/" + name);
}
