// The JSON forms of the records the interface sends and receives.

export type DbType = "influxdb" | "iotdb" | "prometheus" | "elasticsearch" | "object-storage";
export type ProxyType = "http" | "https" | "socks5";

export interface ProxyConfig {
  enabled: boolean;
  host: string;
  port: number;
  username: string | null;
  password: string | null;
  proxyType: ProxyType;
}

export interface V2Config {
  apiToken: string;
  organization: string;
  bucket: string | null;
  v1CompatibilityApi: boolean;
}

export interface IoTDBConfig {
  sessionPoolSize: number;
  enableCompression: boolean;
  timeZone: string;
  fetchSize: number;
  enableRedirection: boolean;
  maxRetryCount: number;
  retryIntervalMs: number;
}

export interface S3Config {
  provider?: string | null;
  endpoint?: string | null;
  region?: string | null;
  accessKey?: string | null;
  secretKey?: string | null;
  useSSL?: boolean | null;
  pathStyle?: boolean | null;
  sessionToken?: string | null;
  [key: string]: string | boolean | null | undefined;
}

export interface DriverConfig {
  iotdb: IoTDBConfig | null;
  s3: S3Config | null;
}

export interface ConnectionConfig {
  id: string;
  name: string;
  description: string | null;
  dbType: DbType;
  version: string | null;
  host: string;
  port: number;
  username: string | null;
  password: string | null;
  database: string | null;
  ssl: boolean;
  timeout: number;
  connectionTimeout: number;
  queryTimeout: number;
  defaultQueryLanguage: string | null;
  proxyConfig: ProxyConfig | null;
  retentionPolicy: string | null;
  v2Config: V2Config | null;
  driverConfig: DriverConfig | null;
  created_at?: string | null;
  updated_at?: string | null;
}

export type ConnectionState = "connected" | "disconnected" | "connecting" | "error";

export interface ConnectionStatus {
  id: string;
  status: ConnectionState;
  last_connected: string | null;
  error: string | null;
  latency: number | null;
}

export interface ConnectionTestResult {
  success: boolean;
  latency: number | null;
  error: string | null;
  server_version: string | null;
}

export interface TreeNode {
  id: string;
  name: string;
  nodeType: string;
  parentId: string | null;
  children?: TreeNode[];
  isLeaf: boolean;
  isSystem: boolean;
  isExpandable: boolean;
  isExpanded: boolean;
  isLoading: boolean;
  metadata: Record<string, unknown>;
}

export type Cell = string | number | boolean | null | object;
export type Row = Cell[];

export interface Series {
  name: string;
  columns: string[];
  values: Row[];
  tags: Record<string, string> | null;
}

export interface QueryResultItem {
  series: Series[] | null;
  error: string | null;
}

export interface QueryResult {
  results: QueryResultItem[];
  executionTime: number | null;
  rowCount: number | null;
  error: string | null;
  sqlType?: string;
  data?: Row[];
  columns?: string[];
  messages?: { type: string; timestamp: string; message: string; details?: string }[];
}

export interface QueryRequest {
  connectionId: string;
  database: string | null;
  query: string;
  timeout?: number | null;
  /** Who asks: the person (left out) or "dashboard" for a dashboard's widgets and variables. */
  origin?: "user" | "dashboard";
}

export interface HistoryEntry {
  id: string;
  query: string;
  database: string;
  connection_id: string;
  executed_at: string;
  duration: number;
  row_count: number;
  success: boolean;
  error: string | null;
  /** "stopped" for a statement the person stopped (older records have none). */
  status?: string | null;
  /** Who ran it when not the person: "dashboard" for a dashboard's widgets and variables. */
  origin?: string | null;
}

/** What a history listing shows: a page of it, the person's runs or the program's, matching every word of `search`. */
export interface HistoryQuery {
  limit?: number;
  offset?: number;
  connectionId?: string;
  runBy?: "user" | "program" | null;
  search?: string;
  /** One entry per statement text (the newest). */
  distinct?: boolean;
}

export interface SavedQuery {
  id: string;
  name: string;
  description: string | null;
  query: string;
  database: string | null;
  tags: string[];
  created_at: string;
  updated_at: string;
  favorite: boolean;
}

export interface MenuAction {
  type: string;
  [key: string]: unknown;
}

export interface ContextMenuItem {
  id: string;
  label?: string;
  icon?: string;
  type?: string;
  danger?: boolean;
  action?: MenuAction;
  children?: ContextMenuItem[];
}

export interface SqlGenerationRequest {
  sql_type: string;
  database?: string | null;
  measurement?: string | null;
  fields?: string[] | null;
  tags?: string[] | null;
  time_range?: { start: string; end: string } | null;
  limit?: number | null;
  group_by?: string[] | null;
  database_type?: string | null;
}

export interface SqlGenerationResult {
  sql: string;
  description: string;
}

export type ExportFormat = "Csv" | "Excel" | "Json" | "Sql";

export interface DataExportRequest {
  connection_id: string;
  database: string;
  query: string;
  format: ExportFormat;
  file_path: string;
  options?: { include_headers?: boolean; delimiter?: string } | null;
}

export interface DataExportResult {
  success: boolean;
  message: string;
  file_path: string | null;
  row_count: number;
  file_size: number;
  duration: number;
  errors: string[];
}

export interface FileDialogResult {
  path: string;
  name: string;
}

export interface WorkspaceTab {
  id: string;
  title: string;
  content: string;
  tab_type: string;
  created_at: string;
  updated_at: string;
  database: string | null;
  connection_id: string | null;
  table_name: string | null;
  /** What the page keeps of the tab besides its text (JSON); absent when it keeps nothing. */
  params?: string | null;
}

export interface ControllerSettings {
  allow_delete_statements: boolean;
  allow_drop_statements: boolean;
  allow_dangerous_operations: boolean;
  require_confirmation_for_delete: boolean;
  require_confirmation_for_drop: boolean;
}

export interface AppSettings {
  general: { theme: string; language: string; startup_connection: string | null };
  editor: {
    font_size: number;
    font_family: string;
    tab_size: number;
    word_wrap: boolean;
    line_numbers: boolean;
    minimap: boolean;
  };
  query: {
    timeout: number;
    max_results: number;
    auto_complete: boolean;
    syntax_highlight: boolean;
    format_on_save: boolean;
    enable_lazy_loading: boolean;
    lazy_loading_batch_size: number;
  };
  visualization: {
    default_chart_type: string;
    refresh_interval: number;
    max_data_points: number;
    color_scheme: string;
  };
  security: {
    encrypt_connections: boolean;
    session_timeout: number;
    require_confirmation: boolean;
    controller: ControllerSettings;
  };
  monitoring: {
    default_mode: string;
    auto_refresh_interval: number;
    enable_auto_refresh: boolean;
    remote_metrics_timeout: number;
    fallback_to_local: boolean;
  };
}

export interface KeyboardShortcut {
  id: string;
  name: string;
  description: string;
  keys: string[];
  category: string;
  enabled: boolean;
}

export interface NotificationSettings {
  enabled: boolean;
  query_completion: boolean;
  connection_status: boolean;
  system_alerts: boolean;
  export_completion: boolean;
  sound: boolean;
  desktop: boolean;
  position: string;
}

export interface UserPreferences {
  shortcuts: KeyboardShortcut[];
  notifications: NotificationSettings;
  accessibility: Record<string, unknown>;
  workspace: Record<string, unknown>;
  logging: Record<string, unknown>;
}

/** The workspace part of the preferences: the layout's sizes and the files opened lately. */
export interface WorkspaceLayout {
  layout: string;
  panel_sizes: Record<string, number>;
  panel_positions?: Record<string, number>;
  open_tabs: string[];
  pinned_queries: string[];
  recent_files: string[];
  restore_tabs_on_startup: boolean;
}

export interface SettingsSchema {
  themes: string[];
  languages: string[];
  timeout_options: number[];
  max_results_options: number[];
  [key: string]: unknown;
}

export interface DetectionResult {
  detected_type?: string;
  version?: string;
  [key: string]: unknown;
}

export interface MenuEntry {
  kind: "text" | "separator" | "submenu" | "check";
  id?: string;
  text?: string;
  enabled?: boolean;
  checked?: boolean;
  items?: MenuEntry[];
}

/** A notice the core kept for the page until it takes it (take_notices), in the core's words. */
export interface CoreNotice {
  id: string;
  title: string;
  message: string;
  notification_type: string;
  created_at: string;
}
