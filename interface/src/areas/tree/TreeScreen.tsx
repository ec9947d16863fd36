// The sidebar: the saved connections with their live state and, under each, its data-source tree.
import { useState } from "preact/hooks";
import type { ConnectionConfig } from "../../core/types";
import { has, t } from "../../stores/i18n";
import { reportError } from "../../stores/notices";
import { coreText } from "../../stores/coreText";
import { busy, connections, loaded, selectedConnection, stateOf, statuses } from "../../stores/connections";
import { children, expanded, nodeKey, nodeLabel } from "../../stores/tree";
import { dialog } from "../../stores/ui";
import { Tree, type TreeItem } from "../../ui/Tree";
import { Menu } from "../../ui/Menu";
import { openHealth } from "../connections/dialogs/DetailsDialog";
import { activateRow, chooseRow, connectionAction, connectionMenu, nodeMenu, toggleRow, type Located, type TreeMenu } from "./state";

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

/** The rows of the tree as drawn now, and the connection and node of each row's key. */
function treeRows(): { items: TreeItem[]; index: Map<string, Located> } {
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
  return { items, index };
}

type ShownMenu = TreeMenu & { x: number; y: number };

export function TreeScreen() {
  const [selected, setSelected] = useState<string | null>(null);
  const [menu, setMenu] = useState<ShownMenu | null>(null);
  const { items, index } = treeRows();

  const select = (key: string) => {
    setSelected(key);
    chooseRow(index.get(key));
  };
  const openMenu = (key: string, x: number, y: number) => {
    const loc = index.get(key);
    if (!loc) return;
    if (!loc.node) return setMenu({ x, y, ...connectionMenu(loc.conn) });
    nodeMenu({ conn: loc.conn, node: loc.node }).then((menu) => setMenu({ x, y, ...menu }), reportError);
  };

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
      <ConnectionToolbar onMenu={setMenu} />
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
          onToggle={(key, open) => toggleRow(index.get(key), open)}
          onActivate={(key) => activateRow(key, index.get(key))}
          onMenu={openMenu}
        />
      )}
      {menu && <Menu label={t("tree.menuLabel")} x={menu.x} y={menu.y} items={menu.items} onChoose={menu.run} onClose={() => setMenu(null)} />}
    </nav>
  );
}

/** The selected connection's buttons: connect or disconnect, test, edit, and its menu. */
function ConnectionToolbar({ onMenu }: { onMenu: (menu: ShownMenu) => void }) {
  const current = selectedConnection.value;
  const currentBusy = current ? !!busy.value[current.id] : false;
  const currentConnected = current ? stateOf(current.id) === "connected" : false;
  return (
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
          onMenu({ x: r.left, y: r.bottom, ...connectionMenu(current) });
        }}
      >
        ⋯
      </button>
    </div>
  );
}
