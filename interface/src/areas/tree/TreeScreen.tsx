// The sidebar: the saved connections with their live state and, under each, its data-source tree.
import { useState } from "preact/hooks";
import type { ConnectionConfig, ContextMenuItem, TreeNode } from "../../core/types";
import { treeApi } from "./api";
import { bucketMenu, isBucket } from "./model";
import { has, t } from "../../stores/i18n";
import { errorMessage, noteCopy, notify, reportError } from "../../stores/notices";
import { coreText } from "../../stores/coreText";
import {
  busy,
  connect,
  connections,
  disconnect,
  loaded,
  selectedConnection,
  selectedConnectionId,
  stateOf,
  statuses,
  testConnection,
} from "../../stores/connections";
import { children, expanded, loadChildren, nodeContext, nodeKey, nodeLabel, refresh, toggle } from "../../stores/tree";
import { openQueryTab } from "../../stores/tabs";
import { dialog } from "../../stores/ui";
import { connectionMenuItems, nodeMenuItems, openNode, treeAction } from "../../stores/registry";
import { Tree, type TreeItem } from "../../ui/Tree";
import { Menu, type MenuItemView } from "../../ui/Menu";
import { copyText } from "../../ui/clipboard";
import { openHealth } from "../connections/dialogs/DetailsDialog";

const ICONS: Record<string, string> = {
  database: "◫",
  system_database: "◫",
  database3x: "◫",
  retention_policy: "◷",
  measurement: "▦",
  table: "▦",
  field: "◦",
  tag: "#",
  organization: "◈",
  bucket: "◧",
  system_bucket: "◧",
  storage_bucket: "◧",
  folder: "▭",
  file: "▯",
  storage_group: "◫",
  device: "◎",
  timeseries: "∿",
};

function kindLabel(c: ConnectionConfig): string {
  if (c.dbType === "object-storage") return "S3";
  if (c.dbType === "iotdb") return "IoTDB";
  return "InfluxDB " + (c.version ?? "1.x");
}

interface Located {
  conn: ConnectionConfig;
  node: TreeNode | null;
}

export function TreeScreen() {
  const [selected, setSelected] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItemView[]; run: (id: string) => void } | null>(null);

  const index = new Map<string, Located>();
  const items: TreeItem[] = [];
  const walk = (conn: ConnectionConfig, parentKey: string, level: number) => {
    const c = children.value[parentKey];
    if (!c) return;
    if (c.state === "loading") items.push({ key: parentKey + "\u0001", label: t("tree.loading"), level, expandable: false, expanded: false, note: "loading" });
    else if (c.state === "error") items.push({ key: parentKey + "\u0001", label: c.text, level, expandable: false, expanded: false, note: "error" });
    else if (c.nodes.length === 0) items.push({ key: parentKey + "\u0001", label: t("tree.empty"), level, expandable: false, expanded: false, note: "empty" });
    else
      for (const n of c.nodes) {
        const key = nodeKey(conn.id, n.id);
        index.set(key, { conn, node: n });
        const open = !!expanded.value[key];
        const expandable = n.isExpandable || (!n.isLeaf && n.nodeType !== "field" && n.nodeType !== "tag" && n.nodeType !== "file");
        const ft = typeof n.metadata?.field_type === "string" ? (n.metadata.field_type as string) : null;
        const label = nodeLabel(n);
        items.push({
          key,
          label,
          verbatim: label === n.name,
          level,
          expandable,
          expanded: open,
          icon: ICONS[n.nodeType] ?? "·",
          badge: ft ? (has("tree.fieldType." + ft.toLowerCase()) ? t("tree.fieldType." + ft.toLowerCase()) : ft) : n.nodeType === "tag" ? t("tree.tag") : undefined,
          className: n.isSystem ? "system" : undefined,
        });
        if (open) walk(conn, key, level + 1);
      }
  };
  for (const conn of connections.value) {
    const key = nodeKey(conn.id, "");
    index.set(key, { conn, node: null });
    const st = stateOf(conn.id);
    const err = statuses.value[conn.id]?.error;
    items.push({
      key,
      label: conn.name,
      verbatim: true,
      level: 0,
      expandable: true,
      expanded: !!expanded.value[key],
      icon: <span class={"dot " + st} />,
      badge: kindLabel(conn),
      title: t("connections.state." + st) + (err ? " — " + coreText(err) : ""),
      className: "connection",
    });
    if (expanded.value[key]) walk(conn, key, 1);
  }

  const select = (key: string) => {
    setSelected(key);
    const loc = index.get(key);
    if (loc) selectedConnectionId.value = loc.conn.id;
  };

  const onToggle = (key: string, open: boolean) => {
    const loc = index.get(key);
    if (!loc) return;
    toggle(loc.conn, loc.node, open).catch(reportError);
  };

  const newQuery = (conn: ConnectionConfig, database: string | null, sql = "", title?: string) =>
    openQueryTab({ title: title ?? (database ? `${conn.name} · ${database}` : conn.name), content: sql, connectionId: conn.id, database });

  const smartSql = async (loc: Located, action: Record<string, unknown>) => {
    const request = { ...action } as Record<string, unknown>;
    delete request.type;
    if (loc.conn.dbType === "iotdb") request.database_type = "iotdb";
    // A 3.x table is queried in SQL unless the connection chose InfluxQL.
    else if (loc.conn.dbType === "influxdb" && loc.conn.version?.startsWith("3") && (loc.conn.defaultQueryLanguage ?? "SQL").toUpperCase() === "SQL")
      request.database_type = "influxdb3";
    const r = await treeApi.smartSql(request as never);
    const ctx = loc.node ? nodeContext(loc.node) : { database: null, measurement: null };
    newQuery(loc.conn, (request.database as string) ?? ctx.database, r.sql, ctx.measurement ?? undefined);
  };

  const activate = (key: string) => {
    const loc = index.get(key);
    if (!loc) return;
    if (!loc.node) return onToggle(key, !expanded.value[key]);
    if (openNode(loc.conn, loc.node)) return;
    const ctx = nodeContext(loc.node);
    if (loc.node.nodeType === "measurement" && ctx.database && ctx.measurement) {
      smartSql(loc, { sql_type: "select_all", database: ctx.database, measurement: ctx.measurement }).catch(reportError);
    } else if (loc.node.isExpandable) onToggle(key, !expanded.value[key]);
  };

  const coreMenu = async (loc: Located): Promise<ContextMenuItem[]> => {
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
  };

  // A 2.x bucket's menu speaks of buckets, and its removal is the bucket's deletion.
  const label = (item: ContextMenuItem, bucket = false) =>
    bucket && has("tree.menu.bucket." + item.id) ? t("tree.menu.bucket." + item.id) : has("tree.menu." + item.id) ? t("tree.menu." + item.id) : item.label ?? item.id;
  const toView = (list: ContextMenuItem[], bucket = false): MenuItemView[] =>
    list.map((i) => ({
      id: i.id,
      label: label(i, bucket),
      separator: i.type === "separator",
      danger: i.danger,
      children: i.children ? toView(i.children, bucket) : undefined,
    }));
  const find = (list: ContextMenuItem[], id: string): ContextMenuItem | undefined => {
    for (const i of list) {
      if (i.id === id) return i;
      const c = i.children && find(i.children, id);
      if (c) return c;
    }
    return undefined;
  };

  const runCoreAction = async (loc: Located, item: ContextMenuItem) => {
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
  };

  const connectionMenu = (conn: ConnectionConfig): [MenuItemView[], (id: string) => void] => {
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
    return [items, run];
  };

  const openMenu = async (key: string, x: number, y: number) => {
    const loc = index.get(key);
    if (!loc) return;
    if (!loc.node) {
      const [items, run] = connectionMenu(loc.conn);
      return setMenu({ x, y, items, run });
    }
    try {
      const list = await coreMenu(loc);
      const own: MenuItemView[] = loc.conn.dbType === "object-storage" ? [] : [{ id: "__query", label: t("tree.newQuery") }];
      // An IoTDB device is queried as a measurement is: its rows, from its own menu.
      const device = loc.conn.dbType === "iotdb" && loc.node.nodeType === "device" ? nodeContext(loc.node).measurement ?? loc.node.name : null;
      if (device) own.push({ id: "__select", label: t("tree.menu.select_all") });
      if (loc.node.isExpandable) own.push({ id: "__refresh", label: t("tree.refresh") });
      const extra = nodeMenuItems(loc.conn, loc.node);
      for (const x of extra) own.push({ id: "area:" + x.id, label: t(x.labelKey) });
      if (list.length && own.length) own.push({ id: "__sep", label: "", separator: true });
      setMenu({
        x,
        y,
        items: [...own, ...toView(list, isBucket(loc.conn, loc.node))],
        run: (id) => {
          const ctx = nodeContext(loc.node!);
          // A device's new query starts on the device, in its storage group.
          if (id === "__query") return newQuery(loc.conn, ctx.database, device ? `SELECT * FROM ${device}` : "", device ?? undefined);
          if (id === "__select" && device) return void smartSql(loc, { sql_type: "select_all", database: ctx.database, measurement: device }).catch(reportError);
          if (id === "__refresh") return loadChildren(loc.conn, loc.node).catch(reportError);
          const x = extra.find((e) => "area:" + e.id === id);
          if (x) return void Promise.resolve().then(() => x.run(loc.conn, loc.node!)).catch(reportError);
          const item = find(list, id);
          if (item) runCoreAction(loc, item).catch(reportError);
        },
      });
    } catch (e) {
      reportError(e);
    }
  };

  const connectionAction = async (conn: ConnectionConfig, id: string) => {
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
  };

  const current = selectedConnection.value;
  const currentBusy = current ? !!busy.value[current.id] : false;
  const currentConnected = current ? stateOf(current.id) === "connected" : false;

  return (
    <nav class="sidebar" aria-label={t("app.sidebar")}>
      <div class="sidebar-head">
        <h2>{t("connections.title")}</h2>
        <span class="spacer" />
        <button type="button" disabled={connections.value.length === 0} onClick={openHealth}>
          {t("connections.testAll")}
        </button>
        <button type="button" class="primary" onClick={() => (dialog.value = { kind: "connection", editing: null })}>
          {t("connections.new")}
        </button>
      </div>
      <div class="toolbar" role="toolbar" aria-label={t("connections.actions")}>
        {currentConnected ? (
          <button type="button" disabled={!current || currentBusy} onClick={() => current && connectionAction(current, "disconnect")}>
            {t("connections.disconnect")}
          </button>
        ) : (
          <button type="button" disabled={!current || currentBusy} onClick={() => current && connectionAction(current, "connect")}>
            {currentBusy ? t("connections.connecting") : t("connections.connect")}
          </button>
        )}
        <button type="button" disabled={!current} onClick={() => current && connectionAction(current, "test")}>
          {t("connections.test")}
        </button>
        <button type="button" disabled={!current} onClick={() => current && connectionAction(current, "edit")}>
          {t("connections.editAction")}
        </button>
        <button
          type="button"
          class="icon"
          disabled={!current}
          aria-label={t("connections.more")}
          title={t("connections.more")}
          onClick={(e) => {
            if (!current) return;
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            const [items, run] = connectionMenu(current);
            setMenu({ x: r.left, y: r.bottom, items, run });
          }}
        >
          ⋯
        </button>
      </div>
      {loaded.value && connections.value.length === 0 ? (
        <div class="empty-state">
          <p>{t("connections.none")}</p>
        </div>
      ) : (
        <Tree
          label={t("tree.label")}
          items={items}
          selected={selected}
          onSelect={select}
          onToggle={onToggle}
          onActivate={activate}
          onMenu={openMenu}
        />
      )}
      {menu && <Menu label={t("tree.menuLabel")} x={menu.x} y={menu.y} items={menu.items} onChoose={menu.run} onClose={() => setMenu(null)} />}
    </nav>
  );
}
