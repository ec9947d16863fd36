// The updater's commands and the records they answer.
import { api } from "../../core/api";

/** The answer of an update check. */
export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  /** Markdown written on the release: text from outside, drawn escaped. */
  release_notes: string;
  download_url: string | null;
  release_url: string;
  published_at: string;
  is_skipped: boolean;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
  percentage: number;
  speed: number;
}

/** The payload of every "update-…" event. */
export interface UpdateProgressEvent {
  status: string;
  progress: DownloadProgress | null;
  message: string;
  error: string | null;
}

/** updater_settings.json: the skipped versions and the interface's own keys. */
export type UpdaterSettings = Record<string, unknown>;

export interface ReleaseNotesFile {
  name: string;
  content: string;
  format: string;
  untrusted: boolean;
}

export const updaterApi = {
  check: () => api().call<UpdateInfo>("check_for_app_updates"),
  download: (downloadUrl: string, version: string) => api().call<string>("download_update", { downloadUrl, version }),
  /** Downloads, then answers the path a second later; installing stays a call of its own. */
  downloadForInstall: (downloadUrl: string, version: string) =>
    api().call<string>("download_and_install_update", { downloadUrl, version, silent: false }),
  install: (filePath: string) => api().call<null>("install_update", { filePath, silent: false }),
  /** The core ends the application half a second after the installer has started. */
  installAndExit: (filePath: string) => api().call<null>("install_update_and_exit", { filePath }),
  skip: (version: string) => api().call<null>("skip_version", { version }),
  settings: () => api().call<UpdaterSettings>("get_updater_settings"),
  saveSettings: (settings: UpdaterSettings) => api().call<UpdaterSettings>("update_updater_settings", { settings }),
  notesFiles: () => api().call<string[]>("list_release_notes_files"),
  notesFile: (path: string) => api().call<ReleaseNotesFile>("read_release_notes_file", { path }),
  builtinSupported: () => api().call<boolean>("is_builtin_update_supported"),
  /** The channel whose events carry the download's progress (a new one after a reconnect of the page). */
  events: () => api().channel,
};

export const DOWNLOAD_EVENTS = ["update-download-started", "update-download-progress", "update-download-completed"] as const;
