// @vitest-environment node
// A 2.x bucket's menu in the tree: the bucket's own deletion, none for the server's buckets.
import { describe, expect, it } from "vitest";
import { bucketMenu, isBucket } from "../../../../src/areas/tree/model";
import type { ContextMenuItem, TreeNode } from "../../../../src/core/types";

const node = (name: string, nodeType: string, over: Partial<TreeNode> = {}): TreeNode => ({
  id: name, name, nodeType, parentId: null, isLeaf: false, isSystem: false, isExpandable: true, isExpanded: false, isLoading: false, metadata: {}, ...over,
});

// The core's database menu, as it answers for any database.
const databaseMenu: ContextMenuItem[] = [
  { id: "show_measurements", action: { type: "generate_sql" } as never },
  { id: "separator1", type: "separator" },
  { id: "database_stats", action: { type: "show_stats" } as never },
  { id: "separator2", type: "separator" },
  { id: "drop_database", danger: true, action: { type: "drop_database", database: "x" } as never },
];

describe("a 2.x bucket's menu", () => {
  it.each([
    ["a bucket node", "2.x", "bucket", true],
    ["a system bucket node", "2.x", "system_bucket", true],
    ["a database of a 2.x connection", "2.x", "database", true],
    ["a database of a 1.x connection", "1.x", "database", false],
    ["a 2.x measurement", "2.x", "measurement", false],
  ])("%s", (_, version, nodeType, want) => expect(isBucket({ dbType: "influxdb", version }, node("b", nodeType))).toBe(want));

  it("deletes the bucket of its organization instead of dropping a database", () => {
    const menu = bucketMenu(node("metrics", "bucket", { metadata: { bucket_name: "metrics", organization: "ops" } }), databaseMenu);
    expect(menu.find((i) => i.id === "drop_database")?.action).toEqual({ type: "delete_bucket", bucket: "metrics", organization: "ops" });
  });

  it.each([
    ["_monitoring", {}],
    ["_tasks", {}],
    ["own", { isSystem: true }],
  ])("offers no deletion of the server's bucket %s, nor a separator left at the end", (name, over) => {
    const menu = bucketMenu(node(name, "database", over), databaseMenu);
    expect(menu.map((i) => i.id)).toEqual(["show_measurements", "separator1", "database_stats"]);
  });
});
