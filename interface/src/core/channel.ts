// The command channel: POST /ipc/<command> for calls, a WebSocket for events. The only code
// that talks to the core. Answers are read with parseJson, which keeps every digit of a
// server's numbers (integers past 2^53, nanosecond times) as ExactNumbers.
import { parseJson } from "./json";
import { LineReader } from "./lines";

export interface ChannelInfo {
  origin: string;
  token: string | null;
  window: string;
}

declare global {
  interface Window {
    quorvantaChannel?: ChannelInfo;
  }
}

/** A refusal or failure answered by the core; `message` is the core's own text. */
export class CommandError extends Error {
  readonly command: string;
  readonly status: number;
  constructor(command: string, status: number, message: string) {
    super(message);
    this.name = "CommandError";
    this.command = command;
    this.status = status;
  }
}

/** What may be left of a body when a stop still ends its sending (below: it goes whole). */
const STOPPABLE_REST = 4 * 1024 * 1024;

let localise: (text: string) => string = (text) => text;

/** How the core's error texts are put into the page's language (set by the language store). */
export function setCoreTextLocaliser(f: (text: string) => string): void {
  localise = f;
}

export interface CallOptions {
  /** Sent even as the page goes away (a small body). */
  keepalive?: boolean;
  /** Abandons the call when aborted. */
  signal?: AbortSignal;
}

/** True for the rejection of a call whose signal was aborted. */
export function isAbort(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "AbortError";
}

export type EventHandler = (payload: unknown) => void;
export type Fetcher = (input: string, init: RequestInit) => Promise<Response>;
export type SocketFactory = (url: string) => WebSocketLike;

export interface WebSocketLike {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

/** Text of an error answer: the core sends a JSON string; anything else is shown as it came. */
export function errorText(body: string): string {
  try {
    const v: unknown = JSON.parse(body);
    if (typeof v === "string") return v;
  } catch {
    // not JSON: the body itself
  }
  return body;
}

export class Channel {
  readonly info: ChannelInfo;
  private readonly fetcher: Fetcher;
  private readonly socketFactory: SocketFactory;
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private socket: WebSocketLike | null = null;
  private retry = 500;
  private closed = false;
  /** Called with true/false as the event stream opens and drops. */
  onEventState: ((open: boolean) => void) | null = null;

  constructor(info: ChannelInfo, fetcher?: Fetcher, socketFactory?: SocketFactory) {
    this.info = info;
    this.fetcher = fetcher ?? ((input, init) => fetch(input, init));
    this.socketFactory = socketFactory ?? ((url) => new WebSocket(url) as unknown as WebSocketLike);
  }

  /** True when the page was served to a browser by the headless channel (no desktop). */
  get headless(): boolean {
    return this.info.token === null;
  }

  private requestInit(body: string, keepalive = false): RequestInit {
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (this.info.token) headers["Authorization"] = "Bearer " + this.info.token;
    return {
      method: "POST",
      headers,
      body,
      credentials: this.info.token ? "omit" : "same-origin",
      // A call sent as the page goes away (a small body) still reaches the core.
      ...(keepalive ? { keepalive: true } : {}),
    };
  }

  /** The raw answer text of a command (for large answers parsed by the caller). */
  async callText(command: string, args: object = {}, opts: CallOptions = {}): Promise<string> {
    return this.callBody(command, JSON.stringify(args), opts);
  }

  /**
   * A command whose argument object the caller wrote as JSON text itself (a large body).
   * Aborting `signal` abandons the request (the core then stops the command) and rejects with
   * an AbortError, not a CommandError.
   */
  async callBody(command: string, body: string, opts: CallOptions = {}): Promise<string> {
    const url =
      this.info.origin + "/ipc/" + encodeURIComponent(command) + "?window=" + encodeURIComponent(this.info.window);
    const aborted = () => new DOMException("aborted", "AbortError");
    if (opts.signal?.aborted) throw aborted();
    let res: Response;
    let text: string;
    try {
      res = await this.fetcher(url, { ...this.requestInit(body, opts.keepalive), ...(opts.signal ? { signal: opts.signal } : {}) });
      text = await res.text();
    } catch (e) {
      if (opts.signal?.aborted) throw aborted();
      throw new CommandError(command, 0, String(e instanceof Error ? e.message : e));
    }
    if (res.status !== 200) throw new CommandError(command, res.status, localise(errorText(text)));
    return text;
  }

  /**
   * A command whose answer is a body of JSON lines, read as it arrives: each line goes to
   * `sink.line` as soon as its "\n" has come, so that no more than a chunk and a line are held
   * at a time. An answer that is not of lines (a core that answers the whole form) goes to
   * `sink.whole` read whole. A non-200 answer is the command's ordinary error (a CommandError);
   * aborting `signal` ends the request and rejects with an AbortError. `cut` tells that the body
   * broke off (the connection failed while it was read, or it ended inside a line).
   */
  async callLines(
    command: string,
    args: object,
    sink: { line: (value: unknown) => void; whole: (value: unknown) => void },
    opts: CallOptions = {},
  ): Promise<{ cut: boolean }> {
    const url =
      this.info.origin + "/ipc/" + encodeURIComponent(command) + "?window=" + encodeURIComponent(this.info.window);
    const aborted = () => new DOMException("aborted", "AbortError");
    if (opts.signal?.aborted) throw aborted();
    let res: Response;
    try {
      res = await this.fetcher(url, { ...this.requestInit(JSON.stringify(args)), ...(opts.signal ? { signal: opts.signal } : {}) });
    } catch (e) {
      if (opts.signal?.aborted) throw aborted();
      throw new CommandError(command, 0, String(e instanceof Error ? e.message : e));
    }
    const kind = res.headers.get("Content-Type") ?? "";
    if (res.status !== 200 || !res.body || !/ndjson/i.test(kind)) {
      let text: string;
      try {
        text = await res.text();
      } catch (e) {
        if (opts.signal?.aborted) throw aborted();
        throw new CommandError(command, 0, String(e instanceof Error ? e.message : e));
      }
      if (res.status !== 200) throw new CommandError(command, res.status, localise(errorText(text)));
      sink.whole(text === "" ? null : parseJson(text));
      return { cut: false };
    }
    const lines = new LineReader(sink.line);
    const reader = res.body.getReader();
    const stop = () => void reader.cancel().catch(() => undefined);
    opts.signal?.addEventListener("abort", stop, { once: true });
    // Reading and parsing give the page a turn now and then, so that it draws what has come.
    let turn = performance.now();
    try {
      for (;;) {
        let step: ReadableStreamReadResult<Uint8Array>;
        try {
          step = await reader.read();
        } catch {
          if (opts.signal?.aborted) throw aborted();
          lines.finish();
          return { cut: true };
        }
        if (opts.signal?.aborted) throw aborted();
        if (step.done) return { cut: lines.finish() };
        lines.push(step.value);
        if (performance.now() - turn > 40) {
          await new Promise((r) => setTimeout(r, 0));
          turn = performance.now();
        }
      }
    } finally {
      opts.signal?.removeEventListener("abort", stop);
    }
  }

  async call<T>(command: string, args: object = {}, opts: CallOptions = {}): Promise<T> {
    const text = await this.callText(command, args, opts);
    return (text === "" ? null : parseJson(text)) as T;
  }

  /** The address of an object transfer of the channel (/transfer/<command>?<params>). */
  transferUrl(command: string, params: Record<string, string | null>): string {
    const q = new URLSearchParams({ window: this.info.window });
    for (const [k, v] of Object.entries(params)) if (v !== null) q.set(k, v);
    return this.info.origin + "/transfer/" + encodeURIComponent(command) + "?" + q.toString();
  }

  /**
   * Sends a file's bytes as they are to an object transfer of the channel, with the progress of
   * the bytes sent; aborting the signal stops the sending (the core then runs nothing), unless
   * no more than the last few MiB are left to send and `stopLate` is not set (a part of an
   * upload that is ended otherwise then).
   */
  sendBytes(
    command: string,
    params: Record<string, string | null>,
    body: Blob,
    opts: { onProgress?: (sent: number) => void; signal?: AbortSignal; stopLate?: boolean } = {},
  ): Promise<string> {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", this.transferUrl(command, params));
      if (this.info.token) xhr.setRequestHeader("Authorization", "Bearer " + this.info.token);
      else xhr.withCredentials = true;
      xhr.setRequestHeader("Content-Type", "application/octet-stream");
      // The last few MiB may already sit in the system's buffers, on their way or at the core,
      // which then uploads them: a stop that comes that late waits for the core's answer.
      let loaded = 0;
      let sent = false;
      xhr.upload.onprogress = (e) => {
        loaded = e.loaded;
        opts.onProgress?.(e.loaded);
      };
      xhr.upload.onload = () => (sent = true);
      xhr.onload = () => {
        const text = typeof xhr.responseText === "string" ? xhr.responseText : "";
        if (xhr.status === 200) resolve(text);
        else reject(new CommandError(command, xhr.status, localise(errorText(text))));
      };
      xhr.onerror = () => reject(new CommandError(command, 0, "network error"));
      xhr.onabort = () => reject(new DOMException("aborted", "AbortError"));
      if (opts.signal) {
        if (opts.signal.aborted) return reject(new DOMException("aborted", "AbortError"));
        const stop = () => (opts.stopLate || (!sent && body.size - loaded > STOPPABLE_REST)) && xhr.abort();
        opts.signal.addEventListener("abort", stop, { once: true });
      }
      xhr.send(body);
    });
  }

  /** GET or POST on a path of the channel itself (the headless menu). */
  async raw<T>(method: "GET" | "POST", path: string): Promise<T> {
    const headers: Record<string, string> = {};
    if (this.info.token) headers["Authorization"] = "Bearer " + this.info.token;
    const res = await this.fetcher(this.info.origin + path, {
      method,
      headers,
      credentials: this.info.token ? "omit" : "same-origin",
    });
    const text = await res.text();
    if (res.status !== 200) throw new CommandError(path, res.status, errorText(text));
    return parseJson(text) as T;
  }

  on(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  dispatch(raw: string): void {
    let msg: { event?: unknown; payload?: unknown };
    try {
      msg = parseJson(raw) as typeof msg;
    } catch {
      return;
    }
    if (typeof msg.event !== "string") return;
    const set = this.handlers.get(msg.event);
    if (set) for (const h of [...set]) h(msg.payload);
    const all = this.handlers.get("*");
    if (all) for (const h of [...all]) h(msg);
  }

  eventsUrl(): string {
    let base = this.info.origin;
    if (base === "") base = location.protocol + "//" + location.host;
    let url = base.replace(/^http/, "ws") + "/events?window=" + encodeURIComponent(this.info.window);
    if (this.info.token) url += "&token=" + encodeURIComponent(this.info.token);
    return url;
  }

  /** Opens the event stream; reconnects with a growing pause when it drops. */
  listen(): void {
    if (this.socket || this.closed) return;
    const ws = this.socketFactory(this.eventsUrl());
    this.socket = ws;
    ws.onopen = () => {
      this.retry = 500;
      this.onEventState?.(true);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === "string") this.dispatch(ev.data);
    };
    ws.onclose = () => {
      this.socket = null;
      this.onEventState?.(false);
      if (this.closed) return;
      setTimeout(() => this.listen(), this.retry);
      this.retry = Math.min(this.retry * 2, 10000);
    };
  }

  close(): void {
    this.closed = true;
    this.socket?.close();
    this.socket = null;
  }
}

export function channelInfo(): ChannelInfo {
  const info = window.quorvantaChannel;
  if (info && typeof info.window === "string") return info;
  return { origin: "", token: null, window: "main" };
}
