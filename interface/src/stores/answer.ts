// A query tab's answer read line by line as it comes: series and their rows kept in RowTables
// within a budget of the page's memory. Past the budget the first rows stay and the rest are
// only counted, so that the page can say how large the answer is and offer its export.
import type { QueryResult, Row } from "../core/types";
import { RowTable } from "./rowTable";
import { BUILT_SERIES, integerTime, type AnswerState, type ResultView, type Rows, type SeriesView, type TimeUnit } from "./results";

/**
 * Bytes of rows one answer may hold in the page (as RowTable counts them): five million rows of
 * a time and a few numbers fit, and so do a few hundred MiB of text.
 */
export const HELD_BUDGET = { bytes: 512 * 1024 * 1024 };

type Line = Record<string, unknown>;

export class AnswerReader {
  readonly series: SeriesView<RowTable>[] = [];
  readonly errors: { statement: number; text: string }[] = [];
  received = 0;
  held = 0;
  over = false;
  end: { rowCount?: number; executionTime?: number | null; sqlType?: string | null; statements?: number; messages?: { message: string }[] } | null = null;
  failed: { text: string; stopped: boolean } | null = null;
  private current: SeriesView<RowTable> | null = null;
  private bytes = 0;
  private readonly budget: number;
  private readonly unit: TimeUnit | null;
  private readonly builtName: string | null;

  constructor(unit: TimeUnit | null = null, builtName: string | null = null, budget = HELD_BUDGET.bytes) {
    this.unit = unit;
    this.builtName = builtName;
    this.budget = budget;
  }

  /** True once the answer's last line (end or failed) has come. */
  get done(): boolean {
    return this.end !== null || this.failed !== null;
  }

  /** One line of the answer. */
  line(v: unknown): void {
    if (!v || typeof v !== "object") return;
    const o = v as Line;
    if (Array.isArray(o.values)) return this.rows(o.values as Row[]);
    const s = o.series as { statement?: number; name?: string; tags?: Record<string, string> | null; columns?: string[] } | undefined;
    if (s && typeof s === "object") {
      const columns = Array.isArray(s.columns) ? s.columns : [];
      const name = s.name ?? "";
      const tags = s.tags && Object.keys(s.tags).length > 0 ? s.tags : null;
      this.current = {
        statement: s.statement ?? 0,
        name: this.builtName !== null && name === this.builtName && !tags ? BUILT_SERIES : name,
        tags,
        columns,
        rows: new RowTable(columns.length),
      };
      // A series begun past the budget has no row to show: it is only counted.
      if (!this.over) {
        this.series.push(this.current);
        this.bytes += this.current.rows.bytes;
      }
      return;
    }
    const e = o.error as { statement?: number; text?: string } | undefined;
    if (e && typeof e === "object") {
      this.errors.push({ statement: e.statement ?? 0, text: String(e.text ?? "") });
      this.current = null;
      return;
    }
    if (o.end && typeof o.end === "object") {
      this.end = o.end as AnswerReader["end"];
      return;
    }
    const f = o.failed as { text?: string; stopped?: boolean } | undefined;
    if (f && typeof f === "object") this.failed = { text: String(f.text ?? ""), stopped: f.stopped === true };
  }

  private rows(values: Row[]): void {
    this.received += values.length;
    const s = this.current;
    if (!s || this.over) return;
    if (s.time === undefined && values.length > 0) s.time = integerTime(s.columns, values, this.unit);
    const table = s.rows;
    for (let i = 0; i < values.length; i++) {
      // The table may take what the budget leaves beside the answer's other tables.
      const added = table.append(values[i], this.budget - this.bytes + table.bytes);
      if (added === null) {
        this.over = true;
        return;
      }
      this.bytes += added;
      this.held++;
      if (this.bytes > this.budget) {
        this.over = true;
        return;
      }
    }
  }

  /** An answer of the whole form, read as its lines would be. */
  whole(r: QueryResult | null): void {
    if (!r) return;
    const results = r.results ?? [];
    results.forEach((item, statement) => {
      if (item.error) this.line({ error: { statement, text: item.error } });
      for (const s of item.series ?? []) {
        this.line({ series: { statement, name: s.name, tags: s.tags, columns: s.columns } });
        this.rows(s.values ?? []);
      }
    });
    if (r.error) this.errors.push({ statement: -1, text: r.error });
    if (this.series.length === 0 && r.columns && r.data && r.data.length > 0) {
      this.line({ series: { statement: 0, name: "", tags: null, columns: r.columns } });
      this.rows(r.data);
    }
    this.end = {
      rowCount: r.rowCount ?? this.received,
      executionTime: r.executionTime,
      sqlType: r.sqlType ?? null,
      statements: results.length,
      messages: r.messages ?? [],
    };
  }

  /** What the grid and the chart read now; `cut`: the body ended without its last line. */
  view(elapsed: number, cut = false): ResultView<Rows> {
    const end = this.end;
    const answer: AnswerState = {
      done: this.done || cut,
      received: this.received,
      held: this.held,
      over: this.over,
      cut: cut && !this.done,
      failed: this.failed && !this.failed.stopped ? this.failed.text : null,
    };
    return {
      series: this.series,
      errors: this.errors,
      rowCount: end?.rowCount ?? this.received,
      executionTime: end?.executionTime ?? null,
      elapsed,
      sqlType: end?.sqlType ?? null,
      statements: end?.statements ?? new Set(this.series.map((s) => s.statement)).size,
      messages: (end?.messages ?? []).map((m) => m.message),
      answer,
    };
  }
}
