import { describe, expect, it, vi } from "vitest";
import { Channel, CommandError, errorText, type WebSocketLike } from "../../../src/core/channel";

function recorder(status: number, body: string) {
  const seen: { url: string; init: RequestInit }[] = [];
  const fetcher = async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    return new Response(body, { status });
  };
  return { seen, fetcher };
}

describe("command channel", () => {
  it("posts the arguments to /ipc/<command> with the window label and the bearer token", async () => {
    const r = recorder(200, '{"ok":1}');
    const ch = new Channel({ origin: "http://127.0.0.1:4000", token: "s3cret", window: "main" }, r.fetcher);
    expect(await ch.call("get_connection", { connectionId: "a b" })).toEqual({ ok: 1 });
    const { url, init } = r.seen[0];
    expect(url).toBe("http://127.0.0.1:4000/ipc/get_connection?window=main");
    expect(init.method).toBe("POST");
    expect(init.body).toBe('{"connectionId":"a b"}');
    expect((init.headers as Record<string, string>)["Authorization"]).toBe("Bearer s3cret");
    expect(init.credentials).toBe("omit");
  });

  it("uses the page's cookie and no Authorization header in a browser of the headless channel", async () => {
    const r = recorder(200, "null");
    const ch = new Channel({ origin: "", token: null, window: "main" }, r.fetcher);
    expect(ch.headless).toBe(true);
    expect(await ch.call("get_connections")).toBeNull();
    expect(r.seen[0].url).toBe("/ipc/get_connections?window=main");
    expect((r.seen[0].init.headers as Record<string, string>)["Authorization"]).toBeUndefined();
    expect(r.seen[0].init.credentials).toBe("same-origin");
  });

  it.each([
    [400, JSON.stringify("查询验证失败: DROP语句已被禁用\n\n原因"), "查询验证失败: DROP语句已被禁用\n\n原因"],
    [404, JSON.stringify("Command nope not found"), "Command nope not found"],
    [401, JSON.stringify("缺少或错误的访问令牌"), "缺少或错误的访问令牌"],
    [500, "plain failure", "plain failure"],
  ])("a %i answer is a CommandError with the core's own text", async (status, body, text) => {
    const r = recorder(status, body);
    const ch = new Channel({ origin: "", token: "t", window: "main" }, r.fetcher);
    const err = (await ch.call("x").catch((e: unknown) => e)) as CommandError;
    expect(err).toBeInstanceOf(CommandError);
    expect(err.message).toBe(text);
    expect(err.status).toBe(status);
    expect(err.command).toBe("x");
  });

  it("reports a transport failure as an error rather than losing it", async () => {
    const ch = new Channel({ origin: "", token: "t", window: "main" }, async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(ch.call("get_connections")).rejects.toThrow("Failed to fetch");
  });

  it("errorText keeps non-JSON bodies and unwraps JSON strings", () => {
    expect(errorText('"a\\nb"')).toBe("a\nb");
    expect(errorText("{not json")).toBe("{not json");
    expect(errorText('{"error":"x"}')).toBe('{"error":"x"}');
  });

  it("delivers events by name, opens the socket with the token and reconnects when it drops", async () => {
    vi.useFakeTimers();
    const sockets: (WebSocketLike & { url: string })[] = [];
    const ch = new Channel({ origin: "http://127.0.0.1:4000", token: "t&k", window: "w 1" }, undefined, (url) => {
      const s = { url, onopen: null, onclose: null, onmessage: null, close() {} } as WebSocketLike & { url: string };
      sockets.push(s);
      return s;
    });
    const got: unknown[] = [];
    const all: unknown[] = [];
    ch.on("menu-action", (p) => got.push(p));
    ch.on("*", (m) => all.push(m));
    const states: boolean[] = [];
    ch.onEventState = (s) => states.push(s);
    ch.listen();
    expect(sockets[0].url).toBe("ws://127.0.0.1:4000/events?window=w%201&token=t%26k");
    sockets[0].onopen?.({});
    sockets[0].onmessage?.({ data: '{"event":"menu-action","payload":"new_query"}' });
    sockets[0].onmessage?.({ data: '{"event":"port-event","payload":{"port":1}}' });
    sockets[0].onmessage?.({ data: "not json" });
    expect(got).toEqual(["new_query"]);
    expect(all).toHaveLength(2);
    sockets[0].onclose?.({});
    expect(states).toEqual([true, false]);
    vi.advanceTimersByTime(600);
    expect(sockets).toHaveLength(2);
    vi.useRealTimers();
  });
});
