// The sidebar's state and actions: what choosing, opening and a menu of a connection or a node
// do. The sidebar draws the tree and its menus and dispatches here.
import type { ConnectionConfig, ContextMenuItem, TreeNode } from "../../core/types";
import { treeApi } from "./api";
import { bucketMenu, isBucket } from "./model";
import { has, t } from "../../stores/i18n";
import { errorMessage, noteCopy, notify, reportError } from "../../stores/notices";
import { connect, disconnect, selectedConnectionId, stateOf, testConnection } from "../../stores/connections";
import { expanded, loadChildren, nodeContext, refresh, toggle } from "../../stores/tree";
import { openQueryTab } from "../../stores/tabs";
import { dialog } from "../../stores/ui";
import { connectionMenuItems, nodeMenuItems, openNode, treeAction } from "../../stores/registry";
import type { MenuItemView } from "../../ui/Menu";
import { copyText } from "../../ui/clipboard";

/** A row of the tree: its connection and its node (none for the connection's own row). */
export interface Located {
  conn: ConnectionConfig;
  node: TreeNode | null;
}

/** A menu as the sidebar shows it: its items and what choosing one does. */
export interface TreeMenu {
  items: MenuItemView[];
  run: (id: string) => void;
}

/** Choosing a row makes its connection the selected one. */
export function chooseRow(loc: Located | undefined): void {
  if (loc) selectedConnectionId.value = loc.conn.id;
}

/** Opens or closes the row, its children loaded when it opens. */
export function toggleRow(loc: Located | undefined, open: boolean): void {
  if (!loc) return;
  toggle(loc.conn, loc.node, open).catch(reportError);
}

function newQuery(conn: ConnectionConfig, database: string | null, sql = "", title?: string) {
  openQueryTab({ title: title ?? (database ? `${conn.name} · ${database}` : conn.name), content: sql, connectionId: conn.id, database });
}

/** Opens a query tab with the statement the core writes for the action. */
async function smartSql(loc: Located, action: Record<string, unknown>) {
  const request = { ...action } as Record<string, unknown>;
  delete request.type;
  if (loc.conn.dbType === "iotdb") request.database_type = "iotdb";
  // A 3.x table is queried in SQL unless the connection chose InfluxQL.
  else if (loc.conn.dbType === "influxdb" && loc.conn.version?.startsWith("3") && (loc.conn.defaultQueryLanguage ?? "SQL").toUpperCase() === "SQL")
    request.database_type = "influxdb3";
  const r = await treeApi.smartSql(request as never);
  const ctx = loc.node ? nodeContext(loc.node) : { database: null, measurement: null };
  newQuery(loc.conn, (request.database as string) ?? ctx.database, r.sql, ctx.measurement ?? undefined);
}

/** Enter or a double click on a row: a connection opens, a measurement's rows are queried. */
export function activateRow(key: string, loc: Located | undefined): void {
  if (!loc) return;
  if (!loc.node) return toggleRow(loc, !expanded.value[key]);
  if (openNode(loc.conn, loc.node)) return;
  const ctx = nodeContext(loc.node);
  if (loc.node.nodeType === "measurement" && ctx.database && ctx.measurement) {
    smartSql(loc, { sql_type: "select_all", database: ctx.database, measurement: ctx.measurement }).catch(reportError);
  } else if (loc.node.isExpandable) toggleRow(loc, !expanded.value[key]);
}

async function coreMenu(loc: Located): Promise<ContextMenuItem[]> {
  const n = loc.node!;
  const ctx = nodeContext(n);
  if (loc.conn.dbType !== "influxdb" || !ctx.database) return [];
  if (isBucket(loc.conn, n)) return bucketMenu(n, await treeApi.databaseMenu(loc.conn.id, ctx.database));
  if (n.nodeType === "database" || n.nodeType === "system_database" || n.nodeType === "database3x")
    return treeApi.databaseMenu(loc.conn.id, ctx.database);
  if (n.nodeType === "measurement" && ctx.measurement) return treeApi.measurementMenu(loc.conn.id, ctx.database, ctx.measurement);
  if (n.nodeType === "field" && ctx.measurement && ctx.field)
    return treeApi.fieldMenu(loc.conn.id, ctx.database, ctx.measurement, ctx.field, ctx.fieldType ?? "float");
  return [];
}

// A 2.x bucket's menu speaks of buckets, and its removal is the bucket's deletion.
const label = (item: ContextMenuItem, bucket = false) =>
  bucket && has("tree.menu.bucket." + item.id) ? t("tree.menu.bucket." + item.id) : has("tree.menu." + item.id) ? t("tree.menu." + item.id) : item.label ?? item.id;

function toView(list: ContextMenuItem[], bucket = false): MenuItemView[] {
  return list.map((i) => ({
    id: i.id,
    label: label(i, bucket),
    separator: i.type === "separator",
    danger: i.danger,
    children: i.children ? toView(i.children, bucket) : undefined,
  }));
}

function find(list: ContextMenuItem[], id: string): ContextMenuItem | undefined {
  for (const i of list) {
    if (i.id === id) return i;
    const c = i.children && find(i.children, id);
    if (c) return c;
  }
  return undefined;
}

async function runCoreAction(loc: Located, item: ContextMenuItem) {
  const a = item.action;
  if (!a) return;
  const ctx = loc.node ? nodeContext(loc.node) : { database: null, measurement: null };
  // An area's own handler of the action comes first.
  const own = treeAction(String(a.type));
  if (own) return own({ connection: loc.conn, node: loc.node, item, action: a as Record<string, unknown>, database: ctx.database, measurement: ctx.measurement });
  switch (a.type) {
    case "generate_sql":
      return smartSql(loc, a);
    case "copy_to_clipboard":
      return noteCopy(copyText(String(a.text ?? "")));
    case "drop_database":
      return newQuery(loc.conn, ctx.database, `DROP DATABASE "${String(a.database ?? ctx.database)}"`);
    case "drop_measurement":
      return newQuery(loc.conn, ctx.database, `DROP MEASUREMENT "${String(a.measurement ?? ctx.measurement)}"`);
    case "create_visualization":
      return smartSql(loc, { sql_type: "time_series", database: ctx.database, measurement: a.measurement ?? ctx.measurement, time_range: { start: "now() - 1h", end: "now()" } });
    case "export_data":
      if (ctx.database && ctx.measurement)
        return smartSql(loc, { sql_type: "select_all", database: ctx.database, measurement: ctx.measurement });
      return notify("info", t("tree.notYet"));
    default:
      return notify("info", t("tree.notYet"));
  }
}

/** The menu of a connection's row (and of the toolbar's ⋯ button). */
export function connectionMenu(conn: ConnectionConfig): TreeMenu {
  const connected = stateOf(conn.id) === "connected";
  // An object store has no statements to run.
  const queries = conn.dbType !== "object-storage";
  const items: MenuItemView[] = [
    ...(queries ? [{ id: "query", label: t("tree.newQuery") }] : []),
    connected ? { id: "disconnect", label: t("connections.disconnect") } : { id: "connect", label: t("connections.connect") },
    { id: "test", label: t("connections.test") },
    { id: "refresh", label: t("tree.refresh") },
    { id: "s1", label: "", separator: true },
    { id: "edit", label: t("connections.editAction") },
    { id: "duplicate", label: t("connections.duplicate") },
    { id: "delete", label: t("connections.delete"), danger: true },
  ];
  const extra = connectionMenuItems(conn, connected);
  if (extra.length) {
    items.push({ id: "s2", label: "", separator: true });
    for (const x of extra) items.push({ id: "area:" + x.id, label: t(x.labelKey), danger: x.danger });
  }
  const run = (id: string) => {
    const x = extra.find((e) => "area:" + e.id === id);
    if (x) return void Promise.resolve().then(() => x.run(conn)).catch(reportError);
    connectionAction(conn, id);
  };
  return { items, run };
}

/** The menu of a node's row, with what the core offers for the node. */
export async function nodeMenu(loc: Located & { node: TreeNode }): Promise<TreeMenu> {
  const node = loc.node;
  const list = await coreMenu(loc);
  const own: MenuItemView[] = loc.conn.dbType === "object-storage" ? [] : [{ id: "__query", label: t("tree.newQuery") }];
  // An IoTDB device is queried as a measurement is: its rows, from its own menu.
  const device = loc.conn.dbType === "iotdb" && node.nodeType === "device" ? nodeContext(node).measurement ?? node.name : null;
  if (device) own.push({ id: "__select", label: t("tree.menu.select_all") });
  if (node.isExpandable) own.push({ id: "__refresh", label: t("tree.refresh") });
  const extra = nodeMenuItems(loc.conn, node);
  for (const x of extra) own.push({ id: "area:" + x.id, label: t(x.labelKey) });
  if (list.length && own.length) own.push({ id: "__sep", label: "", separator: true });
  return {
    items: [...own, ...toView(list, isBucket(loc.conn, node))],
    run: (id) => {
      const ctx = nodeContext(node);
      // A device's new query starts on the device, in its storage group.
      if (id === "__query") return newQuery(loc.conn, ctx.database, device ? `SELECT * FROM ${device}` : "", device ?? undefined);
      if (id === "__select" && device) return void smartSql(loc, { sql_type: "select_all", database: ctx.database, measurement: device }).catch(reportError);
      if (id === "__refresh") return void loadChildren(loc.conn, node).catch(reportError);
      const x = extra.find((e) => "area:" + e.id === id);
      if (x) return void Promise.resolve().then(() => x.run(loc.conn, node)).catch(reportError);
      const item = find(list, id);
      if (item) runCoreAction(loc, item).catch(reportError);
    },
  };
}

/** What a connection's menu item or toolbar button does; a refusal is told as a notice. */
export async function connectionAction(conn: ConnectionConfig, id: string): Promise<void> {
  try {
    switch (id) {
      case "query":
        newQuery(conn, conn.database);
        break;
      case "connect":
        await connect(conn.id);
        notify("info", t("connections.connectedTo", { name: conn.name }));
        break;
      case "disconnect":
        await disconnect(conn.id);
        break;
      case "test": {
        const r = await testConnection(conn.id);
        if (r.success) notify("info", t("connections.testOk", { ms: r.latency ?? 0 }));
        else notify("error", r.error ?? t("connections.testFailed"));
        break;
      }
      case "refresh":
        await refresh(conn.id);
        break;
      case "edit":
        dialog.value = { kind: "connection", editing: conn };
        break;
      case "duplicate":
        dialog.value = { kind: "connection", editing: conn, copy: true };
        break;
      case "delete":
        dialog.value = { kind: "confirm-delete", connection: conn };
        break;
    }
  } catch (e) {
    notify("error", errorMessage(e));
  }
}
