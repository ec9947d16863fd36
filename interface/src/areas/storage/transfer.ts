// A run of transfers (uploads, downloads, copies, moves) one file after another, with the
// progress counted per file (and within a file whose bytes the page sends itself) and a cancel
// that stops the file being sent, when it can be stopped, and every one after it. A file that
// ends whole after the cancel is told as such: the cancel came too late for it.
import { signal } from "@preact/signals";
import { errorMessage } from "../../stores/notices";

export type ItemState = "waiting" | "running" | "done" | "failed" | "cancelled";

export interface JobContext {
  /** Bytes of the file the other side holds so far. */
  progress: (sent: number) => void;
  /** Aborted when the run is cancelled. */
  signal: AbortSignal;
}

export interface Job {
  label: string;
  bytes: number;
  run: (ctx: JobContext) => Promise<void>;
}

export interface ItemView {
  label: string;
  bytes: number;
  state: ItemState;
  /** Bytes of a running file the other side holds. */
  sent?: number;
  error?: string;
  /** Done although the run was cancelled while it ran: the cancel came too late for it. */
  late?: boolean;
}

export class TransferRun {
  readonly items = signal<ItemView[]>([]);
  readonly state = signal<"idle" | "running" | "done" | "cancelled">("idle");
  private stop = false;
  private readonly abort = new AbortController();

  constructor(private readonly jobs: Job[]) {
    this.items.value = jobs.map((j) => ({ label: j.label, bytes: j.bytes, state: "waiting" }));
  }

  get totalBytes(): number {
    return this.jobs.reduce((a, j) => a + j.bytes, 0);
  }

  /** Files finished (done or failed), and their bytes with those sent of the running file. */
  progress(): { files: number; total: number; bytes: number; failed: number } {
    let files = 0, bytes = 0, failed = 0;
    for (const it of this.items.value) {
      if (it.state === "done" || it.state === "failed") {
        files++;
        bytes += it.bytes;
      } else if (it.state === "running" && it.sent) bytes += Math.min(it.sent, it.bytes);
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
        await job.run({ progress: (sent) => this.set(i, { sent }), signal: this.abort.signal });
        this.set(i, this.stop ? { state: "done", late: true } : { state: "done" });
      } catch (e) {
        if (this.stop && e instanceof DOMException && e.name === "AbortError") this.set(i, { state: "cancelled" });
        else this.set(i, { state: "failed", error: errorMessage(e) });
      }
    }
    this.state.value = this.stop ? "cancelled" : "done";
  }

  /** Whether a file of the run ended whole after the cancel. */
  get cancelTooLate(): boolean {
    return this.items.value.some((it) => it.late === true);
  }

  /** Stops the file being sent when its job takes the signal (else it finishes on its own), and the rest. */
  cancel(): void {
    this.stop = true;
    this.abort.abort();
  }
}
