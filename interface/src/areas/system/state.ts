// The system area's actions: the backend log and the log files, the custom fonts, query files,
// and what the program and the machine are. Its screens draw what these answer and dispatch here.
import { t } from "../../stores/i18n";
import { coreText } from "../../stores/coreText";
import { notify, reportError } from "../../stores/notices";
import { chooseOpenPath, confirmAction, nativeDialogs } from "../../stores/dialogs";
import { saveSettings, settings } from "../../stores/settings";
import { noteRecentFile } from "../../stores/layout";
import { openQueryTab } from "../../stores/tabs";
import { systemApi, type AppMetadata, type CustomFontInfo, type HealthCheckResult, type LogFileInfo, type PortInfo, type SystemInfo } from "./api";
import { DEFAULT_FAMILY, editorFamilyFor, FONT_EXTENSIONS, loadFace, toBase64, usesFamily } from "./fonts";

export type { AppMetadata, CustomFontInfo, HealthCheckResult, LogFileInfo, PortInfo, SystemInfo };

// --- The backend log and the log files ---

/** The backend log's text ("" when it has none). */
export const backendLog = () => systemApi.readBackendLogs().then((s) => s ?? "");
export const backendLogPath = () => systemApi.backendLogPath();
export const logFiles = () => systemApi.listLogFiles();
export const openLogFolder = () => systemApi.openLogFolder().catch(reportError);

/** Calls `read` every second while the log is followed; answers the stop. */
export function followLog(read: () => void): () => void {
  const timer = setInterval(read, 1000);
  return () => clearInterval(timer);
}

/** Clears the backend log once the person agrees. True once it is cleared; a refusal is told as a notice. */
export async function clearBackendLog(): Promise<boolean> {
  const ok = await confirmAction({
    title: t("system.logs.clearTitle"),
    message: t("system.logs.clearConfirm"),
    confirm: t("system.logs.clear"),
    cancel: t("common.cancel"),
    danger: true,
  });
  if (!ok) return false;
  try {
    await systemApi.clearBackendLogs();
    return true;
  } catch (e) {
    reportError(e);
    return false;
  }
}

/** Deletes a log file once the person agrees. True when it was asked for (whether or not the core could). */
export async function deleteLogFile(f: LogFileInfo): Promise<boolean> {
  const ok = await confirmAction({
    title: t("system.logs.deleteTitle"),
    message: t("system.logs.deleteConfirm", { name: f.name }),
    confirm: t("common.delete"),
    cancel: t("common.cancel"),
    danger: true,
  });
  if (!ok) return false;
  await systemApi.deleteLogFile(f.path).catch(reportError);
  return true;
}

/** Removes all but the newest `keep` log files once the person agrees. True when it was asked for. */
export async function pruneLogFiles(keep: string): Promise<boolean> {
  const n = Number(keep);
  if (!Number.isInteger(n) || n < 0) {
    notify("error", t("system.logs.keepInvalid"));
    return false;
  }
  const ok = await confirmAction({
    title: t("system.logs.pruneTitle"),
    message: t("system.logs.pruneConfirm", { n }),
    confirm: t("system.logs.prune"),
    cancel: t("common.cancel"),
    danger: true,
  });
  if (!ok) return false;
  try {
    const removed = await systemApi.cleanupOldLogFiles(n);
    notify("info", t("system.logs.pruned", { n: removed }));
  } catch (e) {
    reportError(e);
  }
  return true;
}

// --- Custom fonts ---

/** The imported fonts, each one's face loaded into the page. */
export async function loadFonts(): Promise<CustomFontInfo[]> {
  const list = await systemApi.fonts();
  for (const f of list) void loadFace(f);
  return list;
}

/** Where the page puts the files it was handed before the core copies them into its folder. */
async function stagingDir(): Promise<string> {
  const logs = await systemApi.logDirPath();
  return logs.replace(/\/logs\/?$/, "") + "/font-import";
}

/** The import's counts, and each file not imported with its name and the core's reason. */
export async function importFontPaths(paths: string[]): Promise<void> {
  const r = await systemApi.importFonts(paths);
  const counts = t("system.fonts.imported", { success: r.success, failed: r.failed });
  const why = (r.failures ?? []).map((f) => t("system.fonts.notImported", { name: f.path.split("/").pop() || f.path, reason: coreText(f.reason) }));
  notify(r.failed ? "error" : "info", [counts, ...why].join("\n"));
}

/** Files chosen in the page: written next to the core's folders, imported, the copies removed. */
export async function importFontFiles(files: File[]): Promise<void> {
  const dir = await stagingDir();
  const staged: string[] = [];
  try {
    for (const f of files) {
      const bytes = await f.arrayBuffer();
      const path = dir + "/" + f.name.replace(/[/\\]/g, "_");
      await systemApi.writeBinaryFile(path, toBase64(bytes));
      staged.push(path);
    }
    await importFontPaths(staged);
  } finally {
    for (const p of staged) await systemApi.deleteFile(p).catch(() => undefined);
  }
}

/**
 * With the desktop's file dialog: a font file chosen there and imported (true; false when none
 * was chosen). Null without one: the page asks for the files itself.
 */
export async function importChosenFont(): Promise<boolean | null> {
  if (!nativeDialogs()) return null;
  const path = await chooseOpenPath({ title: t("system.fonts.importTitle"), filters: [{ name: t("system.fonts.fontFiles"), extensions: FONT_EXTENSIONS }] });
  if (!path) return false;
  await importFontPaths([path]).catch(reportError);
  return true;
}

/** The query editor's font: the family, or the default without one. Said as a notice. */
export async function useFontInEditor(family: string | null): Promise<void> {
  const s = settings.value;
  if (!s) return;
  try {
    await saveSettings({ ...s, editor: { ...s.editor, font_family: family ? editorFamilyFor(family) : DEFAULT_FAMILY } });
    notify("info", family ? t("system.fonts.inUseNow", { name: family }) : t("system.fonts.resetDone"));
  } catch (e) {
    reportError(e);
  }
}

/** Deletes a font once the person agrees; the editor goes back to the default font when it used it. */
export async function deleteFont(f: CustomFontInfo, editorFamily: string): Promise<boolean> {
  const ok = await confirmAction({
    title: t("system.fonts.deleteTitle"),
    message: t("system.fonts.deleteConfirm", { name: f.name }),
    confirm: t("common.delete"),
    cancel: t("common.cancel"),
    danger: true,
  });
  if (!ok) return false;
  try {
    await systemApi.deleteFont(f.name);
    if (usesFamily(editorFamily, f.family)) await useFontInEditor(null);
  } catch (e) {
    reportError(e);
  }
  return true;
}

// --- Query files ---

/** Opens a query file in a new query tab and notes it among the recent files. */
export async function openQueryFile(path: string): Promise<void> {
  const content = await systemApi.readFile(path);
  openQueryTab({ title: path.split("/").pop() || path, content });
  await noteRecentFile(path).catch(() => undefined);
}

export async function chooseQueryFile(): Promise<void> {
  const path = await chooseOpenPath({ title: t("system.openFile"), filters: [{ name: t("system.queryFiles"), extensions: ["sql", "influxql", "flux", "txt"] }] });
  if (path) await openQueryFile(path);
}

// --- The program, the machine and its local servers ---

export const appMetadata = () => systemApi.appConfig();
export const platformInfo = () => systemApi.platform();
export const machineInfo = () => systemApi.systemInfo();
export const healthCheck = (connectionId: string) => systemApi.healthCheck(connectionId);
export const windowLabels = () => systemApi.windows().then((l) => [...l].sort());
/** Closes a detached window, then calls `closed` once the shell (on its own thread) closed it. */
export async function closeWindow(label: string, closed: () => void): Promise<void> {
  await systemApi.closeWindow(label).catch(reportError);
  setTimeout(closed, 300);
}

/** Frees what the core holds for closed work; said as a notice. */
export async function cleanupResources(): Promise<void> {
  await systemApi.cleanupResources();
  notify("info", t("system.info.cleaned"));
}

/** The local servers: the ports the port manager watches, the embedded and the video server's port. */
export interface Servers {
  ports: Record<string, PortInfo> | null;
  /** Undefined until known, null when it does not run. */
  embedded: number | null | undefined;
  video: number | null | undefined;
}

/** Reads the local servers, each answer given to `set` as it comes. */
export function readServers(set: (change: Partial<Servers>) => void): void {
  systemApi.portStats().then((ports) => set({ ports })).catch(reportError);
  systemApi.embeddedServerPort().then((embedded) => set({ embedded })).catch(() => set({ embedded: null }));
  systemApi.videoServerPort().then((video) => set({ video })).catch(() => set({ video: null }));
}

/** Calls `changed` when the port manager or the embedded server tell their ports changed; answers the stop. */
export function watchServers(changed: () => void): () => void {
  const offs = ["port-event", "embedded-server-started"].map((e) => systemApi.on(e, changed));
  return () => offs.forEach((off) => off());
}

/** The desktop window's own background follows the page's theme (no white flash when it resizes). */
export function followTheme(next: "light" | "dark"): void {
  if (!systemApi.headless()) systemApi.setWindowBackground(next).catch(() => undefined);
}
