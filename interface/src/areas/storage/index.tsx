// The object-storage area: the object browser as a screen, opened from the area bar, from an
// object-storage connection's menu, and from its buckets, folders and files in the tree.
import type { ConnectionConfig, TreeNode } from "../../core/types";
import { connections } from "../../stores/connections";
import { t } from "../../stores/i18n";
import { registerConnectionMenu, registerNodeMenu, registerNodeOpen, registerScreen } from "../../stores/registry";
import { openScreenTab } from "../../stores/tabs";
import { parentPrefix } from "./model";
import { StorageScreen } from "./StorageScreen";
import "./storage.css";

const SCREEN = "storage";

/** The connection's object browser, at a bucket and folder, with an object's details open. */
export function browse(c: ConnectionConfig, bucket?: string, prefix = "", details?: string): void {
  openScreenTab(SCREEN, t("storage.tabTitle", { name: c.name }), { connectionId: c.id, bucket, prefix, details }, c.id);
}

const text = (n: TreeNode, k: string) => (typeof n.metadata?.[k] === "string" ? (n.metadata[k] as string) : "");
const isStore = (c: ConnectionConfig) => c.dbType === "object-storage";
const STORAGE_NODES = ["storage_bucket", "folder", "file"];

function browseNode(c: ConnectionConfig, n: TreeNode): void {
  const bucket = text(n, "bucket_name") || n.name;
  if (n.nodeType === "storage_bucket") return browse(c, bucket);
  if (n.nodeType === "folder") return browse(c, bucket, text(n, "prefix"));
  const key = text(n, "key");
  browse(c, bucket, parentPrefix(key), key);
}

registerScreen({
  id: SCREEN,
  titleKey: "storage.title",
  icon: "◧",
  bar: true,
  title: (tab) => {
    const c = connections.value.find((x) => x.id === tab.params.value.connectionId);
    return c ? t("storage.tabTitle", { name: c.name }) : null;
  },
  render: (tab) => <StorageScreen tab={tab} />,
});

registerConnectionMenu({ id: "storage-browse", labelKey: "storage.browse", when: (c) => isStore(c), run: (c) => browse(c) });

registerNodeMenu({
  id: "storage-browse",
  labelKey: "storage.openInBrowser",
  when: (c, n) => isStore(c) && STORAGE_NODES.includes(n.nodeType),
  run: browseNode,
});

registerNodeOpen((c, n) => {
  if (!isStore(c) || !STORAGE_NODES.includes(n.nodeType)) return false;
  browseNode(c, n);
  return true;
});
