// A run of transfers (uploads, downloads, copies, moves) one file after another, with the
// progress counted per file and a cancel that stops before the next file.
import { signal } from "@preact/signals";
import { errorMessage } from "../../stores/notices";

export type ItemState = "waiting" | "running" | "done" | "failed" | "cancelled";

export interface Job {
  label: string;
  bytes: number;
  run: () => Promise<void>;
}

export interface ItemView {
  label: string;
  bytes: number;
  state: ItemState;
  error?: string;
}

export class TransferRun {
  readonly items = signal<ItemView[]>([]);
  readonly state = signal<"idle" | "running" | "done" | "cancelled">("idle");
  private stop = false;

  constructor(private readonly jobs: Job[]) {
    this.items.value = jobs.map((j) => ({ label: j.label, bytes: j.bytes, state: "waiting" }));
  }

  get totalBytes(): number {
    return this.jobs.reduce((a, j) => a + j.bytes, 0);
  }

  /** Files and bytes finished (done or failed). */
  progress(): { files: number; total: number; bytes: number; failed: number } {
    let files = 0, bytes = 0, failed = 0;
    for (const it of this.items.value) {
      if (it.state === "done" || it.state === "failed") {
        files++;
        bytes += it.bytes;
      }
      if (it.state === "failed") failed++;
    }
    return { files, total: this.items.value.length, bytes, failed };
  }

  private set(i: number, v: Partial<ItemView>) {
    const list = [...this.items.value];
    list[i] = { ...list[i], ...v };
    this.items.value = list;
  }

  async start(): Promise<void> {
    this.state.value = "running";
    for (const [i, job] of this.jobs.entries()) {
      if (this.stop) {
        for (let k = i; k < this.jobs.length; k++) this.set(k, { state: "cancelled" });
        this.state.value = "cancelled";
        return;
      }
      this.set(i, { state: "running" });
      try {
        await job.run();
        this.set(i, { state: "done" });
      } catch (e) {
        this.set(i, { state: "failed", error: errorMessage(e) });
      }
    }
    this.state.value = "done";
  }

  /** Stops before the next file; the file being sent finishes or fails on its own. */
  cancel(): void {
    this.stop = true;
  }
}
