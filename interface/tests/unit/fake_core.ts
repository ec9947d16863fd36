// A stand-in for the command channel: answers each command from a table, records the calls.
import { Api, setApi } from "../../src/core/api";
import { Channel, type Fetcher } from "../../src/core/channel";

export type Handler = (args: Record<string, unknown>) => unknown;

export class CoreError {
  constructor(readonly text: string) {}
}

export interface FakeCore {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  api: Api;
}

export function fakeCore(handlers: Record<string, Handler>, token: string | null = "tok"): FakeCore {
  const core: FakeCore = { calls: [], handlers, api: null as unknown as Api };
  const fetcher: Fetcher = async (url, init) => {
    // A command by its name; the channel's other requests by method and path ("POST /menu/save").
    const command = url.includes("/ipc/")
      ? decodeURIComponent(url.split("/ipc/")[1].split("?")[0])
      : `${init.method ?? "GET"} ${decodeURIComponent(new URL(url).pathname)}`;
    const args = JSON.parse(String(init.body ?? "{}")) as Record<string, unknown>;
    core.calls.push({ command, args });
    const h = core.handlers[command];
    if (!h) return new Response(JSON.stringify(`Command ${command} not found`), { status: 404 });
    try {
      const out = await h(args);
      if (out instanceof CoreError) return new Response(JSON.stringify(out.text), { status: 400 });
      return new Response(JSON.stringify(out ?? null), { status: 200 });
    } catch (e) {
      return new Response(JSON.stringify(String(e)), { status: 400 });
    }
  };
  const channel = new Channel({ origin: "http://127.0.0.1:1", token, window: "main" }, fetcher, () => ({
    onopen: null,
    onclose: null,
    onmessage: null,
    close() {},
  }));
  core.api = new Api(channel);
  setApi(core.api);
  return core;
}

export function callsOf(core: FakeCore, command: string) {
  return core.calls.filter((c) => c.command === command).map((c) => c.args);
}
