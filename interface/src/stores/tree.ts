// The data-source tree: children fetched lazily per node, expansion kept per connection.
import { signal } from "@preact/signals";
import { api } from "../core/api";
import type { ConnectionConfig, TreeNode } from "../core/types";
import { connections, refreshStatuses, stateOf } from "./connections";
import { has, t } from "./i18n";
import { errorMessage } from "./notices";

export type Children = { state: "loading" } | { state: "error"; text: string } | { state: "ok"; nodes: TreeNode[] };

/** Key of a node: the connection id and the node id (the connection itself has the empty id). */
export function nodeKey(connectionId: string, nodeId: string): string {
  return connectionId + "\u0000" + nodeId;
}

export const children = signal<Record<string, Children>>({});
export const expanded = signal<Record<string, boolean>>({});

function setChildren(key: string, c: Children | undefined) {
  const next = { ...children.value };
  if (c) next[key] = c;
  else delete next[key];
  children.value = next;
}

async function rootNodes(conn: ConnectionConfig): Promise<TreeNode[]> {
  if (stateOf(conn.id) !== "connected") {
    await api().connect(conn.id);
    refreshStatuses().catch(() => undefined);
  }
  // An object store has no tree of its own: its buckets are the connection node's children.
  if (conn.dbType === "object-storage") return api().getTreeChildren(conn.id, conn.id, "connection", null);
  const top = await api().getTreeNodes(conn.id);
  if (top.length > 0) return top;
  // A client that lists its databases as the connection node's children.
  return api().getTreeChildren(conn.id, conn.id, "connection", null);
}

export async function loadChildren(conn: ConnectionConfig, node: TreeNode | null): Promise<void> {
  const key = nodeKey(conn.id, node ? node.id : "");
  setChildren(key, { state: "loading" });
  try {
    const nodes = node
      ? node.children && node.children.length > 0
        ? node.children
        : await api().getTreeChildren(conn.id, node.id, node.nodeType, node.metadata ?? null)
      : await rootNodes(conn);
    setChildren(key, { state: "ok", nodes });
  } catch (e) {
    setChildren(key, { state: "error", text: errorMessage(e) });
  }
}

export function isExpanded(key: string): boolean {
  return !!expanded.value[key];
}

export async function toggle(conn: ConnectionConfig, node: TreeNode | null, open?: boolean): Promise<void> {
  const key = nodeKey(conn.id, node ? node.id : "");
  const want = open ?? !expanded.value[key];
  expanded.value = { ...expanded.value, [key]: want };
  if (want && children.value[key]?.state !== "ok") await loadChildren(conn, node);
}

/** Forgets what was listed for a connection (after a change or a refresh). */
export function resetConnection(connectionId: string): void {
  const prefix = connectionId + "\u0000";
  const c = { ...children.value };
  const e = { ...expanded.value };
  for (const k of Object.keys(c)) if (k.startsWith(prefix)) delete c[k];
  for (const k of Object.keys(e)) if (k.startsWith(prefix)) delete e[k];
  children.value = c;
  expanded.value = e;
}

/**
 * How many times each connection's structure was read afresh (after a database or measurement
 * was created or dropped, or on Refresh): a screen that keeps a list of its databases or
 * measurements reads it again when its connection's count moves.
 */
export const structureChanged = signal<Record<string, number>>({});

export async function refresh(connectionId: string): Promise<void> {
  structureChanged.value = { ...structureChanged.value, [connectionId]: (structureChanged.value[connectionId] ?? 0) + 1 };
  const conn = connections.value.find((c) => c.id === connectionId);
  if (!conn) return;
  const keep = expanded.value[nodeKey(connectionId, "")];
  resetConnection(connectionId);
  if (keep) await toggle(conn, null, true);
}

/** The database and measurement a node stands for, from its metadata. */
export function nodeContext(node: TreeNode): { database: string | null; measurement: string | null; field: string | null; fieldType: string | null } {
  const m = node.metadata ?? {};
  const text = (k: string) => (typeof m[k] === "string" && (m[k] as string) !== "" ? (m[k] as string) : null);
  let database = text("database") ?? text("databaseName") ?? text("bucket_name") ?? text("storageGroup");
  if (!database && (node.nodeType === "database" || node.nodeType === "system_database" || node.nodeType === "database3x"))
    database = node.name;
  if (!database && (node.nodeType === "storage_group")) database = node.name;
  let measurement = text("measurement") ?? text("tableName") ?? text("devicePath");
  if (!measurement && node.nodeType === "measurement") measurement = node.name;
  const field = text("fieldName") ?? text("field") ?? (node.nodeType === "field" ? node.name : null);
  return { database, measurement, field, fieldType: text("field_type") };
}

/**
 * What a node is called on screen. The core names the IoTDB tree's own containers and their
 * fixed items itself ("System Information", "Cluster Status", "Version: 1.3.0"); they read in the
 * page's language. Every name a server holds is shown as it is.
 */
export function nodeLabel(node: TreeNode): string {
  const m = node.metadata ?? {};
  if (m.is_container === true && has("tree.container." + node.nodeType)) return t("tree.container." + node.nodeType);
  if (node.nodeType === "system_info" && m.node_category === "info_item") {
    const key = "tree.infoItem." + node.name.replace(/\s+/g, "");
    if (has(key)) return t(key);
  }
  if (node.nodeType === "version_info") {
    const item = /^(Version|Build): ([\s\S]*)$/.exec(node.name);
    if (item) return t("tree.versionItem." + item[1].toLowerCase(), { value: item[2] });
  }
  return node.name;
}
