// Files and confirmations: the desktop's native dialogs, or the page's own where there is no
// desktop (a browser on the headless channel, whose native dialogs can only answer "cancel").
import { api } from "../core/api";
import type { FileDialogResult } from "../core/types";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PathRequest {
  title: string;
  filters?: FileFilter[];
  /** The proposed path of a save. */
  defaultPath?: string | null;
}

export interface ConfirmRequest {
  title: string;
  message: string;
  confirm: string;
  cancel: string;
  danger?: boolean;
}

/** The page's own dialogs, put in place by the area that draws them. */
export interface PageDialogs {
  openPath(r: PathRequest): Promise<string | null>;
  savePath(r: PathRequest): Promise<string | null>;
  confirm(r: ConfirmRequest): Promise<boolean>;
}

let page: PageDialogs = {
  openPath: async () => null,
  savePath: async () => null,
  confirm: async () => false,
};

export function setPageDialogs(d: PageDialogs): void {
  page = d;
}

/** True when the core can show native dialogs (the desktop window). */
export function nativeDialogs(): boolean {
  return !api().channel.headless;
}

/** A file to open: its path, or null when the person cancels. */
export async function chooseOpenPath(r: PathRequest): Promise<string | null> {
  if (!nativeDialogs()) return page.openPath(r);
  const res = await api().call<FileDialogResult | null>("open_file_dialog", { title: r.title, filters: r.filters ?? null, multiple: false });
  return res && res.path ? res.path : null;
}

/** Where to save: a path, or null when the person cancels. */
export async function chooseSavePath(r: PathRequest): Promise<string | null> {
  if (!nativeDialogs()) return page.savePath(r);
  const res = await api().call<FileDialogResult | null>("save_file_dialog", {
    params: { default_path: r.defaultPath ?? null, filters: r.filters ?? null },
  });
  return res && res.path ? res.path : null;
}

/** A yes-or-no question; true when the person confirms. */
export async function confirmAction(r: ConfirmRequest): Promise<boolean> {
  if (!nativeDialogs()) return page.confirm(r);
  // Two entries make the core's dialog answer 0 for confirmed and 1 otherwise.
  const answer = await api().call<number>("show_message_dialog", { title: r.title, message: r.message, buttons: [r.confirm, r.cancel] });
  return answer === 0;
}
