import { describe, expect, it } from "vitest";
import { cellText, parseResult, rowsAsText, sortOrder, timeColumn, timeSeconds, toResultView } from "../../src/stores/results";
import { configOf, emptyForm, formOf, problems, splitEndpoint } from "../../src/areas/connections/model";

describe("results", () => {
  it("keeps the series' own rows and drops the flat copy", () => {
    const text = JSON.stringify({
      results: [{ series: [{ name: "m", columns: ["time", "v"], values: [["t", 1]], tags: null }], error: null }, { series: null, error: "bad" }],
      executionTime: 1, rowCount: 1, error: null, data: [["t", 1]], columns: ["time", "v"],
    });
    const r = parseResult(text);
    expect(r.data).toBeUndefined();
    const v = toResultView(r, 3);
    expect(v.series).toHaveLength(1);
    expect(v.errors).toEqual([{ statement: 1, text: "bad" }]);
    expect(v.statements).toBe(2);
  });

  it("uses the flat rows when an answer has only those", () => {
    const v = toResultView({ results: [], executionTime: null, rowCount: null, error: null, data: [[1]], columns: ["a"] }, 2);
    expect(v.series[0].rows).toEqual([[1]]);
    expect(v.rowCount).toBe(1);
  });

  it("sorts numbers as numbers and keeps nulls last in both directions", () => {
    const rows = [[10], [null], [9], [100]];
    expect(Array.from(sortOrder(rows, 0, "asc"))).toEqual([2, 0, 3, 1]);
    expect(Array.from(sortOrder(rows, 0, "desc"))).toEqual([3, 0, 2, 1]);
  });

  it("shows null as null and copies rows as tab-separated text", () => {
    expect(cellText(null)).toBe("null");
    expect(cellText({ a: 1 })).toBe('{"a":1}');
    expect(rowsAsText(["a", "b"], [[1, null], ["x\ty", true]])).toBe("a\tb\n1\tnull\nx y\ttrue");
  });

  it("finds the time column and reads its values", () => {
    expect(timeColumn({ statement: 0, name: "", tags: null, columns: ["time", "v"], rows: [["2024-01-01T00:00:00Z", 1]] })).toBe(0);
    expect(timeColumn({ statement: 0, name: "", tags: null, columns: ["host", "v"], rows: [["a", 1]] })).toBe(-1);
    expect(timeSeconds("2024-01-01T00:00:00Z")).toBe(1704067200);
    expect(timeSeconds(1704067200000000000)).toBe(1704067200);
    expect(timeSeconds(1704067200000)).toBe(1704067200);
  });
});

describe("connection form", () => {
  it("a 1.x connection carries its user, database and time limits", () => {
    const f = { ...emptyForm("id1"), name: " local ", host: "127.0.0.1", port: "8086", username: "admin", password: "pw", database: "telemetry", timeout: "15" };
    const c = configOf(f);
    expect(c).toMatchObject({ id: "id1", name: "local", dbType: "influxdb", version: "1.x", port: 8086, username: "admin", password: "pw", database: "telemetry", timeout: 15, v2Config: null, driverConfig: null });
  });

  it("a 2.x connection carries token, organisation, bucket and the compatibility flag", () => {
    const f = { ...emptyForm("id2"), name: "v2", version: "2.x" as const, token: "tok", organization: "org", bucket: "b", v1Compat: true };
    expect(configOf(f).v2Config).toEqual({ apiToken: "tok", organization: "org", bucket: "b", v1CompatibilityApi: true });
  });

  it("an object store takes host and port from its endpoint and its keys into s3", () => {
    const f = { ...emptyForm("id3"), name: "s3", kind: "object-storage" as const, endpoint: "http://127.0.0.1:4568", accessKey: "AK", secretKey: "SK" };
    const c = configOf(f);
    expect(c).toMatchObject({ dbType: "object-storage", host: "127.0.0.1", port: 4568, ssl: false });
    expect(c.driverConfig?.s3).toMatchObject({ endpoint: "http://127.0.0.1:4568", accessKey: "AK", secretKey: "SK", pathStyle: true, useSSL: false });
    expect(splitEndpoint("https://s3.example")).toEqual({ host: "s3.example", port: 443, ssl: true });
  });

  it("secrets are never shown back: editing leaves them empty and sends them absent", () => {
    const saved = configOf({ ...emptyForm("id4"), name: "x", version: "2.x" as const, organization: "o", token: "" });
    const f = formOf({ ...saved, username: "u", password: null });
    expect(f.password).toBe("");
    expect(f.token).toBe("");
    const back = configOf(f);
    expect(back.password).toBeNull();
    expect(back.v2Config?.apiToken).toBe("");
  });

  it("names what keeps a form from being saved", () => {
    const keys = problems({ ...emptyForm("x"), name: "", host: "", port: "70000", timeout: "-1" }).map((p) => p.key);
    expect(keys).toEqual(["connections.error.name", "connections.error.host", "connections.error.port", "connections.error.number"]);
    expect(problems({ ...emptyForm("x"), name: "a", version: "2.x" })).toEqual([{ field: "organization", key: "connections.error.organization" }]);
  });
});

import { needsConfirmation } from "../../src/areas/query/run";

describe("confirmation before removing data", () => {
  const c = (over = {}) => ({ allow_delete_statements: true, allow_drop_statements: true, require_confirmation_for_delete: true, require_confirmation_for_drop: true, ...over });
  it.each([
    ["  drop measurement cpu", c(), true],
    ["DELETE FROM cpu", c(), true],
    ["DROP DATABASE x", c({ require_confirmation_for_drop: false }), false],
    // Refused by the core anyway: nothing to confirm.
    ["DROP DATABASE x", c({ allow_drop_statements: false }), false],
    ["SELECT * FROM cpu", c(), false],
  ])("%s", (text, controller, expected) => {
    expect(needsConfirmation(text, controller)).toBe(expected);
  });
});
