// Typed calls of the commands behind the system screens: logs, fonts, machine and application.
import { api } from "../../core/api";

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
  importFonts: (fontPaths: string[]) => c<{ success: number; failed: number }>("import_custom_fonts", { fontPaths }),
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
};
