// The connections store: saving, connecting, statuses and copies.
import { beforeEach, describe, expect, it } from "vitest";
import { CoreError, callsOf, fakeCore } from "../fake_core";
import { connect, connections, duplicateOf, loadConnections, refreshStatuses, saveConnection, shownStatuses, statuses } from "../../../src/stores/connections";
import type { ConnectionConfig, ConnectionStatus } from "../../../src/core/types";
import { connectionConfig, emptyStores } from "../fixtures";

const conn = connectionConfig;

beforeEach(emptyStores);

describe("connections store", () => {
  it("creates, then lists again with the statuses", async () => {
    const saved: ConnectionConfig[] = [];
    const core = fakeCore({
      create_connection: (a) => (saved.push(a.config as ConnectionConfig), (a.config as ConnectionConfig).id),
      get_connections: () => saved,
      get_all_connection_statuses: () => ({ a: { id: "a", status: "disconnected", last_connected: null, error: null, latency: null } }),
    });
    const id = await saveConnection(conn("a", { password: "pw" }), true);
    expect(id).toBe("a");
    expect(callsOf(core, "create_connection")[0].config).toMatchObject({ id: "a", password: "pw" });
    expect(connections.value.map((c) => c.id)).toEqual(["a"]);
    expect(statuses.value.a.status).toBe("disconnected");
  });

  it("lists the connections in the order they were made, whatever order the core answers", async () => {
    fakeCore({
      get_connections: () => [
        conn("z", { name: "zeta", created_at: "2026-01-03T00:00:00Z" }),
        conn("b", { name: "beta", created_at: null }),
        conn("y", { name: "west", created_at: "2026-01-01T00:00:00.000000002Z" }),
        conn("x", { name: "east", created_at: "2026-01-01T00:00:00.000000001Z" }),
        conn("a", { name: "alpha", created_at: null }),
      ],
      get_all_connection_statuses: () => ({}),
    });
    await loadConnections();
    // Made first, then by name at the same moment (to the millisecond); ones of no moment last.
    expect(connections.value.map((c) => c.id)).toEqual(["x", "y", "z", "a", "b"]);
  });

  it("connect shows connecting at once and the core's state afterwards; a refusal keeps its text", async () => {
    let state = "connected";
    fakeCore({
      connect_to_database: () => (state === "error" ? new CoreError("连接数据库失败: 连接被拒绝") : null),
      get_all_connection_statuses: () => ({ a: { id: "a", status: state, last_connected: null, error: null, latency: 5 } }),
    });
    const p = connect("a");
    expect(statuses.value.a.status).toBe("connecting");
    await p;
    expect(statuses.value.a.status).toBe("connected");
    state = "error";
    await expect(connect("a")).rejects.toThrow("连接数据库失败: 连接被拒绝");
  });

  it("asks for the statuses one request at a time, and whoever asked meanwhile gets a later answer", async () => {
    const answers: ((v: unknown) => void)[] = [];
    let inFlight = 0;
    let most = 0;
    const core = fakeCore({
      get_all_connection_statuses: () =>
        new Promise((resolve) => {
          most = Math.max(most, ++inFlight);
          answers.push((v) => (inFlight--, resolve(v)));
        }),
    });
    const status = (s: string) => ({ a: { id: "a", status: s, last_connected: null, error: null, latency: null } });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const first = refreshStatuses();
    const later = [refreshStatuses(), refreshStatuses(), refreshStatuses()];
    await settle();
    expect(callsOf(core, "get_all_connection_statuses").length).toBe(1);
    answers[0](status("connecting"));
    await first;
    expect(statuses.value.a.status).toBe("connecting");
    await settle();
    expect(callsOf(core, "get_all_connection_statuses").length).toBe(2);
    answers[1](status("connected"));
    await Promise.all(later);
    expect(statuses.value.a.status).toBe("connected");
    expect(most).toBe(1);
    expect(callsOf(core, "get_all_connection_statuses").length).toBe(2);
  });

  it.each([
    ["a re-test of a connected connection", "connected", "connecting", false, "connected"],
    ["a connection this page is connecting", "connected", "connecting", true, "connecting"],
    ["a connection not connected before", "disconnected", "connecting", false, "connecting"],
    ["a re-test that failed", "connected", "error", false, "error"],
    ["a disconnection", "connected", "disconnected", false, "disconnected"],
  ])("shows %s as the answer says, or as connected through the test", (_, before, answer, busyNow, shown) => {
    const st = (s: string) => ({ a: { id: "a", status: s, last_connected: null, error: null, latency: 3 } as ConnectionStatus });
    expect(shownStatuses(st(before), st(answer), busyNow ? { a: true } : {}).a).toEqual({ ...st(answer).a, status: shown });
  });

  it("what waits for the saved connections goes on once they are read, or at once when they are", async () => {
    const { connectionsLoaded, loaded } = await import("../../../src/stores/connections");
    loaded.value = false;
    let done = false;
    const waiting = connectionsLoaded().then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    loaded.value = true;
    await waiting;
    expect(done).toBe(true);
    await connectionsLoaded();
  });

  it("a duplicate has its own id and name and no timestamps", () => {
    const d = duplicateOf(conn("a", { created_at: "2024-01-01T00:00:00Z" }), " copy");
    expect(d.id).not.toBe("a");
    expect(d.name).toBe("a copy");
    expect(d.created_at).toBeNull();
  });
});
