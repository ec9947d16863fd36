// @vitest-environment node
// A file's upload from the page: parts several at a time, progress as the bytes stored, and a
// cancel that ends the upload, or says it came too late when the object was made already.
import { describe, expect, it } from "vitest";
import { PARTS_FROM, PARTS_IN_FLIGHT, uploadFile, type UploadIo } from "../../../../src/areas/storage/upload";

const MiB = 1024 * 1024;
const target = { connectionId: "c", bucket: "b", key: "k", contentType: null };

/** A core whose part answers wait until the test lets them go. */
class Core implements UploadIo {
  calls: { phase: string; args: Record<string, unknown> }[] = [];
  parts: { part: number; bytes: number; go: () => void; fail: (e: unknown) => void }[] = [];
  inFlight = 0;
  mostInFlight = 0;
  constructor(private readonly partSize: number, private readonly ended: "finished" | "open" = "open") {}

  async call<R>(_command: string, args: object): Promise<R> {
    const a = args as Record<string, unknown>;
    this.calls.push({ phase: String(a.phase), args: a });
    if (a.phase === "begin") {
      const size = a.size as number;
      return { uploadId: "u1", partSize: this.partSize, parts: Math.ceil(size / this.partSize) } as R;
    }
    if (a.phase === "abort") return { aborted: this.ended === "open" } as R;
    return null as R;
  }

  send(params: Record<string, string | null>, body: Blob, signal: AbortSignal): Promise<string> {
    const part = Number(params.part);
    this.inFlight++;
    this.mostInFlight = Math.max(this.mostInFlight, this.inFlight);
    return new Promise<string>((resolve, reject) => {
      let settled = false;
      const done = () => {
        if (!settled) this.inFlight--;
        settled = true;
      };
      signal.addEventListener("abort", () => {
        done();
        reject(new DOMException("aborted", "AbortError"));
      });
      this.parts.push({
        part,
        bytes: body.size,
        go: () => (done(), resolve(JSON.stringify({ stored: body.size }))),
        fail: (e) => (done(), reject(e)),
      });
    });
  }

  /** Lets the waiting parts go, in turn, until none waits. */
  async drain(): Promise<void> {
    for (;;) {
      await new Promise((r) => setTimeout(r, 0));
      const next = this.parts.shift();
      if (!next) return;
      next.go();
    }
  }
}

describe("a page upload in parts", () => {
  it("keeps several parts on their way and counts only the bytes stored", async () => {
    const core = new Core(MiB);
    const file = new Blob([new Uint8Array(PARTS_FROM + 123)]);
    const seen: number[] = [];
    const done = uploadFile(core, target, file, (n) => seen.push(n), new AbortController().signal);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(core.inFlight).toBe(PARTS_IN_FLIGHT);
    expect(seen).toEqual([]); // handed over is not stored
    await core.drain();
    expect(await done).toBe("stored");
    expect(core.mostInFlight).toBe(PARTS_IN_FLIGHT);
    expect(seen.at(-1)).toBe(file.size);
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect(core.calls.map((c) => c.phase)).toEqual(["begin", "finish"]);
    expect(core.calls[0].args.size).toBe(file.size);
    expect(core.calls[1].args.uploadId).toBe("u1");
  });

  it("ends the upload on a cancel, and says when the cancel came too late", async () => {
    for (const ended of ["open", "finished"] as const) {
      const core = new Core(2 * MiB, ended);
      const stop = new AbortController();
      const done = uploadFile(core, target, new Blob([new Uint8Array(PARTS_FROM)]), () => undefined, stop.signal);
      await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => setTimeout(r, 0));
      core.parts.shift()!.go();
      stop.abort();
      if (ended === "open") await expect(done).rejects.toMatchObject({ name: "AbortError" });
      else expect(await done).toBe("late");
      expect(core.inFlight).toBe(0); // the parts on their way were stopped
      expect(core.calls.map((c) => c.phase)).toEqual(["begin", "abort"]);
    }
  });

  it("ends the upload when a part is refused, with the store's text", async () => {
    const core = new Core(2 * MiB);
    const done = uploadFile(core, target, new Blob([new Uint8Array(PARTS_FROM)]), () => undefined, new AbortController().signal);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    core.parts[1].fail(new Error("service error"));
    await expect(done).rejects.toThrow("service error");
    expect(core.calls.map((c) => c.phase)).toEqual(["begin", "abort"]);
    expect(core.inFlight).toBe(0);
  });

  it("sends a small file in one request, counted once the store has it", async () => {
    const sent: Record<string, string | null>[] = [];
    const io: UploadIo = {
      call: () => Promise.reject(new Error("no call expected")),
      send: async (params) => (sent.push(params), "null"),
    };
    const seen: number[] = [];
    const small = new Blob([new Uint8Array(PARTS_FROM - 1)]);
    expect(await uploadFile(io, target, small, (n) => seen.push(n), new AbortController().signal)).toBe("stored");
    expect(sent).toEqual([{ ...target }]);
    expect(seen).toEqual([small.size]);
  });
});
