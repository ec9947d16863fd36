// The menus and the keys: every item of the core's menu reaches an action of the page, the one
// table of shortcuts binds no key twice, and the editing, search and structure-import actions do
// what their items say on a real editor and on a plan against a small fake server.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { history } from "@codemirror/commands";

vi.hoisted(() => {
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

import "../../src/app/areas";
import { EDITING_KEYS, hasAction } from "../../src/app/actions";
import { sameCombo } from "../../src/stores/settings";
import * as editing from "../../src/areas/query/editorCommands";
import { search } from "../../src/app/globalSearch";
import { planStructure, readStructureFile, runStructure, StructureFileError, type StructureOps } from "../../src/areas/admin/structureImport";
import type { ConnectionConfig, HistoryEntry, SavedQuery, TreeNode } from "../../src/core/types";

const src = join(__dirname, "../../../src");
const read = (p: string) => readFileSync(join(src, p), "utf8");

// The menu's identifiers as menu.cpp lists them, the routes the handler sends for some, and the
// shortcut table's rows.
const menuIds = [...read("app/menu.cpp").matchAll(/\b(?:item|check\(k\w+, "[^"]*"),?\s*\(?"(\w+)"/g)].map((m) => m[1]);
const routes = new Map([...read("app/menu_handler.cpp").matchAll(/\{"(\w+)", "(navigate:[^"]+)"\}/g)].map((m) => [m[1], m[2]]));
const table = [...read("services/shortcuts.cpp").matchAll(/\{"(\w+)", "([^"]+)", "[^"]*", "[^"]*", "[^"]*"\}/g)].map((m) => ({
  id: m[1],
  keys: m[2].split(/(?<=.)\+/),
}));

describe("menu and shortcuts", () => {
  it("every item of the menu reaches an action of the page", () => {
    expect(menuIds.length).toBeGreaterThan(70);
    const missing = menuIds
      .filter((id) => id !== "quit") // the core quits itself
      .map((id) => routes.get(id) ?? id)
      .filter((id) => !hasAction(id) && !/^theme_\w+$/.test(id));
    expect(missing).toEqual([]);
  });

  it("binds no key twice, and every row is an action the page has", () => {
    expect(table.length).toBeGreaterThan(30);
    const clashes: string[] = [];
    table.forEach((a, i) => table.slice(i + 1).forEach((b) => sameCombo(a.keys, b.keys) && clashes.push(`${a.keys.join("+")}: ${a.id}, ${b.id}`)));
    expect(clashes).toEqual([]);
    expect(table.filter((r) => r.id !== "quit" && !hasAction(routes.get(r.id) ?? r.id)).map((r) => r.id)).toEqual([]);
    // The keys the issue found bound twice or disagreeing now have one meaning each.
    const of = (id: string) => table.find((r) => r.id === id)?.keys.join("+");
    expect([of("execute_query"), of("refresh_structure"), of("replace"), of("query_history"), of("global_search"), of("format_query")]).toEqual([
      "Ctrl+Enter",
      "F5",
      "Ctrl+H",
      "Ctrl+Shift+H",
      "Ctrl+Shift+P",
      "Ctrl+Shift+F",
    ]);
    expect([...EDITING_KEYS].every((id) => table.some((r) => r.id === id))).toBe(true);
  });
});

describe("editing commands", () => {
  let view: EditorView;
  let field: HTMLInputElement;
  beforeEach(() => {
    const host = document.createElement("div");
    document.body.append(host);
    view = new EditorView({ state: EditorState.create({ doc: "SELECT * FROM cpu", extensions: [history(), editing.editorCommands()] }), parent: host });
    field = document.createElement("input");
    document.body.append(field);
    // jsdom lays nothing out: every element counts as shown.
    Object.defineProperty(HTMLElement.prototype, "offsetParent", { configurable: true, get: () => document.body });
  });
  afterEach(() => {
    view.destroy();
    document.body.innerHTML = "";
  });

  it("act on the editor: cut, paste, undo, redo, and find opens its search panel", async () => {
    view.focus();
    view.dispatch({ selection: { anchor: 14, head: 17 } });
    expect(await editing.cut()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM ");
    // No clipboard the page may read here: the page's own copy is pasted.
    expect(await editing.paste()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM cpu");
    expect(editing.undo()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM ");
    expect(editing.redo()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM cpu");
    expect(editing.find(true)).toBe(true);
    expect(view.dom.querySelector("input[name=search]")).not.toBeNull();
    expect(document.activeElement).toBe(view.dom.querySelector("input[name=replace]"));
  });

  it("act on the focused text field rather than the editor", async () => {
    field.value = "hello world";
    field.focus();
    field.setSelectionRange(6, 11);
    expect(await editing.copy()).toBe(true);
    field.setSelectionRange(0, 5);
    expect(await editing.paste()).toBe(true);
    expect(field.value).toBe("world world");
    expect(view.state.doc.toString()).toBe("SELECT * FROM cpu");
  });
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

describe("structure import", () => {
  // A server of one database with one policy, as the core's commands would show it.
  function fakeServer(fail: string[] = []) {
    const dbs = new Map<string, string[]>([["old", ["autogen"]]]);
    const groups = new Map<string, string[]>([["root.old", ["root.old.d.s"]]]);
    const calls: string[] = [];
    const ops: StructureOps = {
      databases: async () => [...dbs.keys()],
      policies: async (db) => dbs.get(db) ?? [],
      createDatabase: async (db) => (calls.push("db " + db), dbs.set(db, ["autogen"])),
      createPolicy: async (c) => {
        calls.push(`create ${c.name} ${c.duration} ${c.shard_duration ?? "-"} ${c.replica_n} ${c.default}`);
        if (fail.includes(c.name)) throw new Error("retention policy conflicts");
      },
      alterPolicy: async (c) => void calls.push(`alter ${c.name} ${c.duration}`),
      storageGroups: async () => [...groups.keys()],
      timeseries: async (g) => groups.get(g) ?? [],
      createStorageGroup: async (g) => (calls.push("sg " + g), groups.set(g, [])),
      createTimeseries: async (p, t, e) => void calls.push(`ts ${p} ${t} ${e}`),
    };
    return { ops, calls };
  }
  const influx = JSON.stringify({
    type: "InfluxDB",
    database: "new",
    measurements: [{ name: "cpu", fields: [], tags: [] }],
    retentionPolicies: [
      { name: "autogen", duration: "0s", shardGroupDuration: "168h0m0s", replicaN: 1, default: true },
      { name: "week", duration: "168h0m0s", shardGroupDuration: "24h0m0s", replicaN: 1, default: false },
    ],
  });

  it("shows what it will create, then creates it, giving a policy the database came with the file's values", async () => {
    const { ops, calls } = fakeServer();
    const plan = await planStructure(readStructureFile(influx), "influxdb", ops);
    expect(plan.steps.map((s) => `${s.kind}:${s.name}:${s.state}`)).toEqual(["database:new:planned", "retentionPolicy:autogen:planned", "retentionPolicy:week:planned"]);
    expect(plan.measurements).toEqual(["cpu"]);
    expect(calls).toEqual([]);
    expect(await runStructure(plan, ops)).toEqual({ done: 3, failed: 0 });
    expect(calls).toEqual(["db new", "alter autogen INF", "create week 168h0m0s 24h0m0s 1 false"]);
  });

  it("keeps what is already there, creates into another name, and goes on past a failed step", async () => {
    const { ops, calls } = fakeServer(["week"]);
    const plan = await planStructure(readStructureFile(influx), "influxdb", ops, "old");
    expect(plan.steps.map((s) => s.state)).toEqual(["kept", "kept", "planned"]);
    expect(await runStructure(plan, ops)).toEqual({ done: 0, failed: 1 });
    expect(plan.steps[2]).toMatchObject({ state: "failed", error: "retention policy conflicts" });
    expect(calls).toEqual(["create week 168h0m0s 24h0m0s 1 false"]);
  });

  it("moves IoTDB timeseries below the storage group asked for", async () => {
    const { ops, calls } = fakeServer();
    const doc = readStructureFile(JSON.stringify({ type: "IoTDB", storageGroup: "root.old", timeseries: [{ name: "root.old.d.s", dataType: "float", encoding: "GORILLA" }, { name: "root.old.d.t", dataType: "TEXT", encoding: "" }] }));
    const same = await planStructure(doc, "iotdb", ops);
    expect(same.steps.map((s) => s.state)).toEqual(["kept", "kept", "planned"]);
    const moved = await planStructure(doc, "iotdb", ops, "root.copy");
    await runStructure(moved, ops);
    expect(calls).toEqual(["sg root.copy", "ts root.copy.d.s FLOAT GORILLA", "ts root.copy.d.t TEXT null"]);
  });

  it.each([
    ["not JSON", "{", "notJson"],
    ["no type", "{}", "notStructure"],
    ["an unknown kind", '{"type":"Mongo"}', "unknownType"],
    ["a list of policies that is not one", '{"type":"InfluxDB","database":"x","retentionPolicies":{}}', "notStructure"],
  ])("refuses %s", async (_, text, key) => {
    const { ops } = fakeServer();
    const attempt = async () => planStructure(readStructureFile(text), "influxdb", ops);
    await expect(attempt()).rejects.toThrow(StructureFileError);
    await expect(attempt()).rejects.toThrow(new RegExp(key));
  });

  it("refuses a file of the other kind of connection", async () => {
    const { ops, calls } = fakeServer();
    await expect(planStructure(readStructureFile(influx), "iotdb", ops)).rejects.toThrow(/wrongKind/);
    expect(calls).toEqual([]);
  });
});
