// A structure document read, checked and planned against a small fake server.
import { describe, expect, it, vi } from "vitest";
import { StructureFileError, planStructure, readStructureFile, runStructure, type StructureOps } from "../../../../src/areas/admin/structureImport";

vi.hoisted(() => {
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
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
