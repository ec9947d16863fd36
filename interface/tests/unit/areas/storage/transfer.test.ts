// @vitest-environment node
// A run of transfers: progress per file, failures, and a cancel that stops the file being sent
// and every one after it.
import { describe, expect, it } from "vitest";
import { TransferRun } from "../../../../src/areas/storage/transfer";

describe("a run of transfers", () => {
  it("goes on past a failure and stops before the next file when cancelled", async () => {
    const ran: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const run = new TransferRun([
      { label: "a", bytes: 10, run: async () => void ran.push("a") },
      { label: "b", bytes: 20, run: async () => { ran.push("b"); throw new Error("service error"); } },
      { label: "c", bytes: 30, run: async () => { ran.push("c"); await gate; } },
      { label: "d", bytes: 40, run: async () => void ran.push("d") },
    ]);
    const done = run.start();
    await new Promise((r) => setTimeout(r, 0));
    expect(run.items.value.map((i) => i.state)).toEqual(["done", "failed", "running", "waiting"]);
    run.cancel();
    release();
    await done;
    expect(ran).toEqual(["a", "b", "c"]);
    expect(run.state.value).toBe("cancelled");
    expect(run.items.value.map((i) => i.state)).toEqual(["done", "failed", "done", "cancelled"]);
    // The file that ended whole after the cancel is told apart from one done before it.
    expect(run.items.value.map((i) => i.late ?? false)).toEqual([false, false, true, false]);
    expect(run.cancelTooLate).toBe(true);
    expect(run.items.value[1].error).toBe("service error");
    expect(run.progress()).toEqual({ files: 3, total: 4, bytes: 60, failed: 1 });
  });

  it("counts the bytes a running file has sent, and a cancel stops that file itself", async () => {
    let sent!: (n: number) => void;
    const run = new TransferRun([
      {
        label: "big",
        bytes: 100,
        run: ({ progress, signal }) =>
          new Promise<void>((_, reject) => {
            sent = progress;
            signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
          }),
      },
      { label: "next", bytes: 5, run: async () => undefined },
    ]);
    const done = run.start();
    await new Promise((r) => setTimeout(r, 0));
    sent(40);
    expect(run.progress()).toEqual({ files: 0, total: 2, bytes: 40, failed: 0 });
    run.cancel();
    await done;
    expect(run.items.value.map((i) => i.state)).toEqual(["cancelled", "cancelled"]);
    expect(run.state.value).toBe("cancelled");
  });
});
