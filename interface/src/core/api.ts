// Typed calls of the core's commands, one function per command the interface uses.
import { Channel, channelInfo, type CallOptions } from "./channel";
import type * as T from "./types";

export class Api {
  readonly channel: Channel;
  constructor(channel: Channel) {
    this.channel = channel;
  }

  private c<R>(name: string, args: object = {}): Promise<R> {
    return this.channel.call<R>(name, args);
  }

  /** Any command by name: the areas' own typed calls (areas/<area>/api.ts) go through this. */
  call<R>(name: string, args: object = {}, opts: CallOptions = {}): Promise<R> {
    return this.channel.call<R>(name, args, opts);
  }

  // what the core has to tell that no answer carries (a file kept aside, a store not saved)
  takeNotices = () => this.c<T.CoreNotice[]>("take_notices");

  // connections
  getConnections = () => this.c<T.ConnectionConfig[]>("get_connections");
  getConnection = (connectionId: string) => this.c<T.ConnectionConfig | null>("get_connection", { connectionId });
  createConnection = (config: T.ConnectionConfig) => this.c<string>("create_connection", { config });
  updateConnection = (config: T.ConnectionConfig) => this.c<null>("update_connection", { config });
  deleteConnection = (connectionId: string) => this.c<null>("delete_connection", { connectionId });
  testConnection = (connectionId: string) => this.c<T.ConnectionTestResult>("test_connection", { connectionId });
  testNewConnection = (config: T.ConnectionConfig) =>
    this.c<T.ConnectionTestResult>("test_new_connection", { config });
  connect = (connectionId: string) => this.c<null>("connect_to_database", { connectionId });
  disconnect = (connectionId: string) => this.c<null>("disconnect_from_database", { connectionId });
  getAllStatuses = () => this.c<Record<string, T.ConnectionStatus>>("get_all_connection_statuses");
  getStatus = (connectionId: string) => this.c<T.ConnectionStatus | null>("get_connection_status", { connectionId });
  detectVersion = (request: { host: string; port: number; username?: string | null; password?: string | null; ssl?: boolean; token?: string | null }) =>
    this.c<{ success: boolean; result: { success: boolean; version_info: { detected_type: string; version: string; database_type: string } | null; error_message: string | null }; error: string | null }>(
      "detect_database_version",
      { request },
    );

  // tree
  getTreeNodes = (connectionId: string) => this.c<T.TreeNode[]>("get_tree_nodes", { connectionId });
  getTreeChildren = (connectionId: string, parentNodeId: string, nodeType: string, metadata: unknown) =>
    this.c<T.TreeNode[]>("get_tree_children", { connectionId, parentNodeId, nodeType, metadata });
  databaseMenu = (connectionId: string, database: string) =>
    this.c<T.ContextMenuItem[]>("get_database_context_menu", { connectionId, database });
  measurementMenu = (connectionId: string, database: string, measurement: string) =>
    this.c<T.ContextMenuItem[]>("get_measurement_context_menu", { connectionId, database, measurement });
  fieldMenu = (connectionId: string, database: string, measurement: string, field: string, fieldType: string) =>
    this.c<T.ContextMenuItem[]>("get_field_context_menu", { connectionId, database, measurement, field, fieldType });
  smartSql = (request: T.SqlGenerationRequest) => this.c<T.SqlGenerationResult>("generate_smart_sql", { request });
  getDatabases = (connectionId: string) => this.c<string[]>("get_databases", { connectionId });

  // queries
  /** The answer as text as well: the caller parses it once. */
  executeQueryText = (request: T.QueryRequest, signal?: AbortSignal) => this.channel.callText("execute_query", { request }, { signal });
  /**
   * The answer as JSON lines (series, values, error, end or failed), read as it comes:
   * each line to `sink.line`; an answer of the whole form (a core without the line form) to
   * `sink.whole`.
   */
  executeQueryLines = (request: T.QueryRequest, sink: { line: (v: unknown) => void; whole: (v: unknown) => void }, signal?: AbortSignal) =>
    this.channel.callLines("execute_query", { request, form: "series" }, sink, { signal });
  executeQuery = (request: T.QueryRequest) => this.c<T.QueryResult>("execute_query", { request });
  suggestions = (connectionId: string, database: string | null, partialQuery: string) =>
    this.c<string[]>("get_query_suggestions", { connectionId, database, partialQuery });
  formatQuery = (query: string) => this.c<string>("format_query", { query });
  /** The history newest first; `runBy` the person's runs ("user") or the program's ("program"), both when absent. */
  getHistory = (q: T.HistoryQuery = {}) =>
    this.c<T.HistoryEntry[]>("get_query_history", {
      limit: q.limit ?? 200,
      offset: q.offset ?? 0,
      connectionId: q.connectionId ?? null,
      newestFirst: true,
      runBy: q.runBy ?? null,
      search: q.search?.trim() ? q.search : null,
      distinct: q.distinct ?? false,
    });
  deleteHistory = (historyId: string) => this.c<null>("delete_query_history", { historyId });
  clearHistory = () => this.c<null>("clear_query_history", {});
  saveQuery = (name: string, query: string, database: string | null, description: string | null = null) =>
    this.c<string>("save_query", { name, query, database, description, tags: [] });
  getSavedQueries = (search?: string) => this.c<T.SavedQuery[]>("get_saved_queries", { search: search || null });
  deleteSavedQuery = (queryId: string) => this.c<null>("delete_saved_query", { queryId });

  // export and files
  exportQuery = (request: T.DataExportRequest) => this.c<T.DataExportResult>("export_query_data", { request });
  saveFileDialog = (default_path: string | null, filters: { name: string; extensions: string[] }[]) =>
    this.c<T.FileDialogResult | null>("save_file_dialog", { params: { default_path, filters } });
  downloadsDir = () => this.c<string>("get_downloads_dir");

  // workspace tabs
  getWorkspaceTabs = () => this.c<T.WorkspaceTab[]>("get_workspace_tabs");
  getActiveTab = () => this.c<string | null>("get_active_workspace_tab");
  saveTab = (
    tab: { tabId: string; title: string; content: string; tabType: string; database: string | null; connectionId: string | null; tableName?: string | null; params?: string | null },
    keepalive = false,
  ) =>
    this.channel.call<string>("save_tab_to_workspace", tab, { keepalive });
  removeTab = (tabId: string) => this.c<null>("remove_tab_from_workspace", { tabId });
  setActiveTab = (tabId: string | null) => this.c<null>("set_active_workspace_tab", { tabId });

  // settings and preferences
  getSettings = () => this.c<T.AppSettings>("get_app_settings");
  updateSettings = (newSettings: T.AppSettings) => this.c<null>("update_app_settings", { newSettings });
  resetSettings = () => this.c<T.AppSettings>("reset_app_settings");
  updateController = (controllerSettings: T.ControllerSettings) =>
    this.c<null>("update_controller_settings", { controllerSettings });
  updateGeneral = (generalSettings: T.AppSettings["general"]) => this.c<null>("update_general_settings", { generalSettings });
  updateEditor = (editorSettings: T.AppSettings["editor"]) => this.c<null>("update_editor_settings", { editorSettings });
  updateQuery = (querySettings: T.AppSettings["query"]) => this.c<null>("update_query_settings", { querySettings });
  updateVisualization = (visualizationSettings: T.AppSettings["visualization"]) =>
    this.c<null>("update_visualization_settings", { visualizationSettings });
  updateSecurity = (securitySettings: T.AppSettings["security"]) => this.c<null>("update_security_settings", { securitySettings });
  updateMonitoring = (monitoringSettings: T.AppSettings["monitoring"]) => this.c<null>("update_monitoring_settings", { monitoringSettings });
  getQuerySettings = () => this.c<T.AppSettings["query"]>("get_query_settings");
  getController = () => this.c<T.ControllerSettings>("get_controller_settings");
  getMonitoring = () => this.c<T.AppSettings["monitoring"]>("get_monitoring_settings");
  saveLanguage = (language: string) => this.c<null>("save_language_preference", { language });
  updateMenuLanguage = (language: string) => this.c<null>("update_menu_language", { language });
  /** Builds the native menu again from the stored settings (its check marks). */
  rebuildMenu = () => this.c<null>("rebuild_native_menu");
  getSchema = () => this.c<T.SettingsSchema>("get_settings_schema");
  getPreferences = () => this.c<T.UserPreferences>("get_user_preferences");
  updatePreferences = (preferences: T.UserPreferences) => this.c<null>("update_user_preferences", { preferences });
  defaultShortcuts = () => this.c<T.KeyboardShortcut[]>("get_default_shortcuts");
  getLayout = () => this.c<T.WorkspaceLayout>("get_workspace_layout");
  saveLayout = (workspace: T.WorkspaceLayout) => this.c<null>("save_workspace_layout", { workspace });
  addRecentFile = (filePath: string) => this.c<null>("add_recent_file", { filePath });
  /** `filePath`: a path asked for by the page itself; without it the core shows its dialog. */
  exportSettings = (filePath?: string) => this.c<unknown>("export_settings", filePath ? { filePath } : {});
  importSettings = (filePath?: string) => this.c<unknown>("import_settings", filePath ? { filePath } : {});

  // the headless channel's own menu (the window has a native one)
  getMenu = () => this.channel.raw<{ menus: T.MenuEntry[] }>("GET", "/menu");
  clickMenu = (id: string) => this.channel.raw<null>("POST", "/menu/" + encodeURIComponent(id));
}

let instance: Api | null = null;

/** The one client of the page. */
export function api(): Api {
  if (!instance) instance = new Api(new Channel(channelInfo()));
  return instance;
}

/** Tests put their own client in place. */
export function setApi(a: Api): void {
  instance = a;
}
