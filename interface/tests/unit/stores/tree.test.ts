// The data-source tree: children loaded when a node opens.
import { beforeEach, describe, expect, it } from "vitest";
import { CoreError, callsOf, fakeCore } from "../fake_core";
import { children, nodeKey, toggle } from "../../../src/stores/tree";
import { connections, statuses } from "../../../src/stores/connections";
import type { TreeNode } from "../../../src/core/types";
import { connectionConfig, emptyStores } from "../fixtures";

const conn = connectionConfig;

function node(id: string, nodeType: string, metadata: Record<string, unknown> = {}): TreeNode {
  return { id, name: id, nodeType, parentId: null, isLeaf: false, isSystem: false, isExpandable: true, isExpanded: false, isLoading: false, metadata };
}

beforeEach(emptyStores);

describe("tree store", () => {
  it.each([
    ["a client that lists databases under the connection node", conn("c"), [], "connection"],
    ["an object store, whose buckets are the connection node's children", conn("s", { dbType: "object-storage" }), new CoreError("此操作暂不支持对象存储"), "connection"],
  ])("the connection's children for %s", async (_name, c, top, kind) => {
    const core = fakeCore({
      connect_to_database: () => null,
      get_all_connection_statuses: () => ({}),
      get_tree_nodes: () => top,
      get_tree_children: () => [node("x", "database")],
    });
    connections.value = [c];
    await toggle(c, null, true);
    expect(callsOf(core, "get_tree_children")[0]).toMatchObject({ connectionId: c.id, parentNodeId: c.id, nodeType: kind, metadata: null });
    const got = children.value[nodeKey(c.id, "")];
    expect(got.state === "ok" && got.nodes.map((n) => n.id)).toEqual(["x"]);
  });

  it("children of a node are asked for with its id, kind and metadata; a failure keeps the core's text", async () => {
    const core = fakeCore({
      get_tree_children: (a) => (a.nodeType === "measurement" ? new CoreError("获取树节点子节点失败: boom") : [node("f", "field")]),
    });
    const c = conn("c");
    statuses.value = { c: { id: "c", status: "connected", last_connected: null, error: null, latency: 1 } };
    const db = node("c/db_t", "database", { database: "t" });
    await toggle(c, db, true);
    expect(callsOf(core, "get_tree_children")[0]).toEqual({ connectionId: "c", parentNodeId: "c/db_t", nodeType: "database", metadata: { database: "t" } });
    const m = node("c/measurement_t_cpu", "measurement", { database: "t", measurement: "cpu" });
    await toggle(c, m, true);
    expect(children.value[nodeKey("c", m.id)]).toEqual({ state: "error", text: "获取树节点子节点失败: boom" });
  });

  it("an object-storage node is asked for with the kind it carries", async () => {
    const core = fakeCore({ get_tree_children: () => [node("file_b_top.txt", "file")] });
    const c = conn("s", { dbType: "object-storage" });
    statuses.value = { s: { id: "s", status: "connected", last_connected: null, error: null, latency: 1 } };
    const bucket = node("bucket_b", "storage_bucket", { bucket_name: "b" });
    await toggle(c, bucket, true);
    expect(callsOf(core, "get_tree_children")[0]).toEqual({ connectionId: "s", parentNodeId: "bucket_b", nodeType: "storage_bucket", metadata: { bucket_name: "b" } });
  });
});
