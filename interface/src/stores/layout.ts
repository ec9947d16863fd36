// What the layout keeps between loads of the page: the sidebar's width and whether the sidebar
// and the status bar show, in the workspace part of the preferences; and the files opened lately.
import { effect, signal } from "@preact/signals";
import { api } from "../core/api";
import type { WorkspaceLayout } from "../core/types";
import { sidebarVisible, statusbarVisible } from "./ui";

export const sidebarWidth = signal<number | null>(null);
export const recentFiles = signal<string[]>([]);

const SIDEBAR = "sidebar";
const SIDEBAR_SHOWN = "sidebar_visible";
const STATUSBAR_SHOWN = "statusbar_visible";
const MIN_WIDTH = 160;

/** The layout as the panel sizes say; what they leave out stays as it is. */
export function readLayout(ws: Pick<WorkspaceLayout, "panel_sizes"> | null | undefined): { width: number | null; sidebar: boolean | null; statusbar: boolean | null } {
  const sizes = ws?.panel_sizes ?? {};
  const n = (k: string) => (typeof sizes[k] === "number" && Number.isFinite(sizes[k]) ? sizes[k] : null);
  const width = n(SIDEBAR);
  const flag = (k: string) => (n(k) === null ? null : n(k) !== 0);
  return { width: width !== null && width >= MIN_WIDTH ? Math.round(width) : null, sidebar: flag(SIDEBAR_SHOWN), statusbar: flag(STATUSBAR_SHOWN) };
}

/** The panel sizes with this layout written in; the other sizes are kept. */
export function writeLayout(sizes: Record<string, number>, now: { width: number | null; sidebar: boolean; statusbar: boolean }): Record<string, number> {
  const out: Record<string, number> = { ...sizes, [SIDEBAR_SHOWN]: now.sidebar ? 1 : 0, [STATUSBAR_SHOWN]: now.statusbar ? 1 : 0 };
  if (now.width !== null) out[SIDEBAR] = now.width;
  return out;
}

let loaded = false;
let timer: ReturnType<typeof setTimeout> | null = null;

/** Takes the kept layout; after that, changes are kept after a short pause. */
export async function loadLayout(): Promise<void> {
  const ws = await api().getLayout();
  const kept = readLayout(ws);
  if (kept.width !== null) sidebarWidth.value = kept.width;
  if (kept.sidebar !== null) sidebarVisible.value = kept.sidebar;
  if (kept.statusbar !== null) statusbarVisible.value = kept.statusbar;
  recentFiles.value = ws.recent_files ?? [];
  loaded = true;
}

/** Keeps the layout whenever it changes, after a pause (a drag of the sidebar's edge is one change). */
export function watchLayout(): void {
  let first = true;
  effect(() => {
    const now = { width: sidebarWidth.value, sidebar: sidebarVisible.value, statusbar: statusbarVisible.value };
    if (first) return void (first = false);
    if (!loaded) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => void saveLayoutNow(now).catch(() => undefined), 400);
  });
}

async function saveLayoutNow(now: { width: number | null; sidebar: boolean; statusbar: boolean }): Promise<void> {
  timer = null;
  // The core's own copy: the recent files may have changed since the page read it.
  const ws = await api().getLayout();
  await api().saveLayout({ ...ws, panel_sizes: writeLayout(ws.panel_sizes ?? {}, now) });
}

/** Notes a file opened or written; the list is the core's, newest first. */
export async function noteRecentFile(path: string): Promise<void> {
  await api().addRecentFile(path);
  const ws = await api().getLayout();
  recentFiles.value = ws.recent_files ?? [];
}

export async function loadRecentFiles(): Promise<void> {
  const ws = await api().getLayout();
  recentFiles.value = ws.recent_files ?? [];
}
