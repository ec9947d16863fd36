// @vitest-environment node
// The connection form's model: the record it makes and reads back, its problems, and the core's
// suggestions applied to it.
import { describe, expect, it } from "vitest";
import { applySuggestions, configOf, emptyForm, formOf, problems, serverFacts, splitEndpoint } from "../../../../src/areas/connections/model";

describe("applySuggestions", () => {
  it("takes the detected kind and fills only empty fields", () => {
    const f = { ...emptyForm("c1"), database: "mine" };
    const { form, changed } = applySuggestions(f, { detected_type: "influxdb2", version: "2.7", default_bucket: "my-bucket", default_org: "my-org", query_language: "Flux" });
    expect(form.version).toBe("2.x");
    expect(form.language).toBe("Flux");
    expect(form.bucket).toBe("my-bucket");
    expect(form.organization).toBe("my-org");
    expect(form.database).toBe("mine");
    expect(changed.sort()).toEqual(["bucket", "language", "organization", "version"]);

    const kept = applySuggestions({ ...form, bucket: "b", organization: "o" }, { detected_type: "influxdb2", version: "2.7", default_bucket: "my-bucket", default_org: "my-org", query_language: "Flux" });
    expect(kept.changed).toEqual([]);
  });
  it("fills a 1.x database and leaves a language the kind does not offer", () => {
    const { form } = applySuggestions(emptyForm("c2"), { detected_type: "influxdb1", version: "1.8", default_database: "mydb", query_language: "InfluxQL" });
    expect(form.database).toBe("mydb");
    const other = applySuggestions(emptyForm("c3"), { detected_type: "unknown", version: "", query_language: "Unknown" });
    expect(other.changed).toEqual([]);
  });
  it("lists a server's account as text", () => {
    expect(serverFacts({ version: "1.8", uptime: 3, build: { go: "1.20" }, none: null }, (m) => m.toUpperCase())).toEqual([
      ["VERSION", "1.8", false],
      ["UPTIME", "3", false],
      ["BUILD", '{"go":"1.20"}', false],
      ["NONE", "—", false],
    ]);
    // the server's own sections and names as they came; the core's kind is the connection's
    const diagnostics = { columns: ["name", "Version", "PID"], data: [["build", "1.8", null], ["system", null, 42]], rowCount: 2 };
    expect(serverFacts({ type: "influxdb", diagnostics })).toEqual([
      ["build · Version", "1.8", true],
      ["system · PID", "42", true],
    ]);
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
