// The global search across connections, the tree, history and saved queries.
import { describe, expect, it, vi } from "vitest";
import { search } from "../../../src/app/globalSearch";
import type { ConnectionConfig, HistoryEntry, SavedQuery, TreeNode } from "../../../src/core/types";

vi.hoisted(() => {
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

describe("global search", () => {
  const conn = (id: string, name: string, host = "127.0.0.1") => ({ id, name, host, database: null, dbType: "influxdb" }) as unknown as ConnectionConfig;
  const node = (id: string, name: string, nodeType = "measurement") => ({ id, name, nodeType }) as unknown as TreeNode;
  const sources = {
    connections: [conn("a", "Plant A"), conn("b", "Office", "10.0.0.5")],
    children: {
      "a\u0000": { state: "ok" as const, nodes: [node("db:telegraf", "telegraf", "database")] },
      "a\u0000db:telegraf": { state: "ok" as const, nodes: [node("m:cpu", "cpu"), node("m:disk", "disk")] },
      "b\u0000": { state: "loading" as const },
    },
    history: [
      { id: "1", query: "SELECT mean(usage) FROM cpu", connection_id: "a", database: "telegraf" },
      { id: "2", query: "SELECT mean(usage) FROM cpu", connection_id: "a", database: "telegraf" },
      { id: "3", query: "SHOW DATABASES", connection_id: "b", database: "" },
    ] as HistoryEntry[],
    saved: [{ id: "s", name: "CPU by host", query: "SELECT * FROM cpu GROUP BY host", description: null, tags: ["ops"] }] as unknown as SavedQuery[],
  };
  it.each([
    ["cpu", ["node:cpu", "history:SELECT mean(usage) FROM cpu", "saved:CPU by host"]],
    ["office", ["connection:Office"]],
    ["10.0.0", ["connection:Office"]],
    ["telegraf", ["node:telegraf"]],
    ["from cpu mean", ["history:SELECT mean(usage) FROM cpu"]],
    ["ops", ["saved:CPU by host"]],
    ["   ", []],
    ["nothing-like-this", []],
  ])("%j finds %j", (text, want) => {
    expect(search(text, sources).map((h) => `${h.kind}:${h.label}`)).toEqual(want);
  });
  it("names where a tree name sits and the keys to open it", () => {
    const [hit] = search("disk", sources);
    expect(hit).toMatchObject({ kind: "node", detail: "Plant A › telegraf", key: "a\u0000m:disk", path: ["a\u0000", "a\u0000db:telegraf"] });
  });
});
