// Typed calls of the commands behind the system screens: logs, fonts, machine and application,
// and detached windows; the channel's events and what it knows of the page's window.
import { api } from "../../core/api";
import type { EventHandler } from "../../core/channel";
import type { DetachedTab } from "../../stores/detached";

export interface LogFileInfo {
  name: string;
  path: string;
  size: number;
  modified: string;
  created: string;
}

export interface CustomFontInfo {
  name: string;
  family: string;
  path: string;
  format: string;
}

export interface SystemInfo {
  version: string;
  uptime: string;
  memory_usage: number;
  cpu_usage: number;
  disk_usage: { total: number; used: number; free: number; usage_percent: number };
  network_stats: { bytes_sent: number; bytes_received: number; packets_sent: number; packets_received: number };
}

export interface AppMetadata {
  authors: string[];
  build_timestamp: string;
  description: string;
  features: Record<string, boolean>;
  license: string;
  name: string;
  repository: string;
  version: string;
}

export interface HealthCheckResult {
  error: string | null;
  latency: number | null;
  server_version: string | null;
  status: "healthy" | "unhealthy";
  timestamp: string;
}

export interface PortInfo {
  port: number;
  is_available: boolean;
  last_check: { secs_since_epoch: number; nanos_since_epoch: number };
  service_name: string;
}

const c = <R>(name: string, args: object = {}) => api().call<R>(name, args);

export const systemApi = {
  readBackendLogs: () => c<string>("read_backend_logs"),
  clearBackendLogs: () => c<null>("clear_backend_logs"),
  backendLogPath: () => c<string>("get_backend_log_path"),
  logDirPath: () => c<string>("get_log_dir_path"),
  listLogFiles: () => c<LogFileInfo[]>("list_log_files"),
  deleteLogFile: (path: string) => c<null>("delete_log_file", { path }),
  cleanupOldLogFiles: (keepCount: number) => c<number>("cleanup_old_log_files", { keepCount }),
  openLogFolder: () => c<null>("open_log_folder"),

  fonts: () => c<CustomFontInfo[]>("get_custom_fonts"),
  importFonts: (fontPaths: string[]) => c<{ success: number; failed: number; failures?: { path: string; reason: string }[] }>("import_custom_fonts", { fontPaths }),
  deleteFont: (fontName: string) => c<boolean>("delete_custom_font", { fontName }),
  writeBinaryFile: (path: string, data: string) => c<null>("write_binary_file", { path, data }),
  deleteFile: (path: string) => c<null>("delete_file", { path }),
  readFile: (path: string) => c<string>("read_file", { path }),

  systemInfo: () => c<SystemInfo>("get_system_info"),
  appConfig: () => c<AppMetadata>("get_app_config"),
  platform: () => c<{ os: string; arch: string; family: string }>("get_platform_info"),
  healthCheck: (connectionId: string) => c<HealthCheckResult>("health_check", { connectionId }),
  embeddedServerPort: () => c<number | null>("get_embedded_server_status"),
  portStats: () => c<Record<string, PortInfo>>("get_port_stats"),
  videoServerPort: () => c<number | null>("get_video_server_port"),
  cleanupResources: () => c<null>("cleanup_resources"),
  windows: () => c<string[]>("get_all_windows"),
  closeWindow: (label: string) => c<null>("close_detached_window", { label }),
  setWindowBackground: (theme: "light" | "dark") => c<null>("set_window_background", { theme }),
  createDetachedWindow: (label: string, title: string, tab: DetachedTab) =>
    c<string>("create_detached_window", { label, title, x: 80, y: 80, width: 1100, height: 760, tab }),
  reattachTab: (tab: DetachedTab) => c<null>("reattach_tab", { tab }),
  removeTab: (tabId: string) => api().removeTab(tabId),

  /** The label of the page's window ("main" for the main window). */
  windowLabel: () => api().channel.info.window,
  /** A browser on the headless channel, not the desktop window. */
  headless: () => api().channel.headless,
  /** Follows one of the core's events; answers the function that stops following it. */
  on: (event: string, handler: EventHandler) => api().channel.on(event, handler),
};
