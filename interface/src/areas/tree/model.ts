// The sidebar's rules: what a node's menu offers.
import type { ConnectionConfig, ContextMenuItem, TreeNode } from "../../core/types";
import { nodeContext } from "../../stores/tree";

/** Whether the node is a 2.x bucket: listed as a bucket, or as a database of a 2.x connection. */
export function isBucket(conn: Pick<ConnectionConfig, "dbType" | "version">, node: TreeNode): boolean {
  if (node.nodeType === "bucket" || node.nodeType === "system_bucket") return true;
  return conn.dbType === "influxdb" && !!conn.version?.startsWith("2") && (node.nodeType === "database" || node.nodeType === "system_database");
}

/**
 * The core's database menu as a 2.x bucket's: "Drop database" becomes the bucket's deletion,
 * and the server's own buckets (`_monitoring`, `_tasks`; a user's bucket cannot begin with
 * "_") are offered for none.
 */
export function bucketMenu(node: TreeNode, list: ContextMenuItem[]): ContextMenuItem[] {
  const system = node.isSystem || node.name.startsWith("_");
  const bucket = nodeContext(node).database ?? node.name;
  const organization = typeof node.metadata?.organization === "string" ? node.metadata.organization : null;
  const out = list
    .filter((i) => !(system && i.id === "drop_database"))
    .map((i) => (i.id === "drop_database" ? { ...i, action: { type: "delete_bucket", bucket, organization } } : i));
  // No separator left hanging at the end.
  while (out.length && out[out.length - 1].type === "separator") out.pop();
  return out;
}
