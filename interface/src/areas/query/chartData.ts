// The lines a query's chart draws: one per numeric column of each series with a time column.
// A series' lines are made once and kept with it. They can be made ahead, a slice at a time while
// the page is idle (prepareChart), so that a click on Chart finds them made or nearly made.
import { cellOf, isNumber, plotNumber, timeColumn, timeSeconds, type Rows, type SeriesView as AnySeries } from "../../stores/results";
import { Cell, RowTable } from "../../stores/rowTable";
import type { ChartSeries } from "../../ui/Chart";

/** Rows read between two looks at the idle time left. */
const SLICE = 8192;

type SeriesView = AnySeries<Rows>;

// Kept with the number of rows they were made of: a series still coming is made again.
const made = new WeakMap<SeriesView, { rows: number; lines: ChartSeries[] }>();
const making = new WeakMap<SeriesView, { rows: number; steps: Generator<void, ChartSeries[]> }>();

function madeOf(s: SeriesView): ChartSeries[] | null {
  const m = made.get(s);
  return m && m.rows === s.rows.length ? m.lines : null;
}

function stepsOf(s: SeriesView): Generator<void, ChartSeries[]> {
  const m = making.get(s);
  if (m && m.rows === s.rows.length) return m.steps;
  const steps = lineSteps(s);
  making.set(s, { rows: s.rows.length, steps });
  return steps;
}

export function chartSeries(all: SeriesView[]): ChartSeries[] {
  const out: ChartSeries[] = [];
  for (const s of all) out.push(...linesOf(s));
  return out;
}

/** The lines of a series: kept ones, or made now (finishing what the idle slices began). */
function linesOf(s: SeriesView): ChartSeries[] {
  const kept = madeOf(s);
  if (kept) return kept;
  const rows = s.rows.length;
  const steps = stepsOf(s);
  let step = steps.next();
  while (!step.done) step = steps.next();
  making.delete(s);
  made.set(s, { rows, lines: step.value });
  return step.value;
}

type Idle = (cb: (deadline: { timeRemaining(): number }) => void) => number;

/**
 * Makes the lines of the series ahead while the page is idle, a slice of rows at a time, and
 * returns what stops it (what was made so far is kept for the chart to finish).
 */
export function prepareChart(all: SeriesView[]): () => void {
  const idle: Idle =
    typeof requestIdleCallback === "function" ? requestIdleCallback : (cb) => setTimeout(() => cb({ timeRemaining: () => 8 }), 50) as unknown as number;
  const cancel = typeof cancelIdleCallback === "function" ? cancelIdleCallback : (id: number) => clearTimeout(id);
  const todo = all.filter((s) => !madeOf(s));
  let handle = 0;
  let stopped = false;
  const work = (deadline: { timeRemaining(): number }) => {
    while (todo.length > 0 && deadline.timeRemaining() > 2) {
      const s = todo[0];
      if (madeOf(s)) {
        todo.shift();
        continue;
      }
      const rows = s.rows.length;
      const step = stepsOf(s).next();
      if (step.done) {
        making.delete(s);
        made.set(s, { rows, lines: step.value });
        todo.shift();
      }
    }
    if (todo.length > 0 && !stopped) handle = idle(work);
  };
  if (todo.length > 0) handle = idle(work);
  return () => {
    stopped = true;
    cancel(handle);
  };
}

/** Makes the lines of a series, pausing after every slice of rows. */
function* lineSteps(s: SeriesView): Generator<void, ChartSeries[]> {
  const tc = timeColumn(s);
  if (tc < 0) return [];
  const rows = s.rows;
  const n = rows.length;
  const cell = (i: number, c: number) => cellOf(rows, i, c);
  const table = rows instanceof RowTable ? rows : null;
  const numeric = s.columns.map((_, i) => i).filter((i) => {
    if (i === tc) return false;
    for (let r = 0; r < n; r++) if (isNumber(cell(r, i))) return true;
    return false;
  });
  if (numeric.length === 0) return [];
  const unit = s.time?.column === tc ? s.time.unit : null;
  const times = new Float64Array(n);
  let sorted = true;
  for (let i = 0; i < n; i++) {
    // A held time is read from its second and nanosecond, not from its text made again.
    times[i] = table && table.kind(i, tc) === Cell.Time ? table.number(i, tc) + table.nanos(i, tc) / 1e9 : (timeSeconds(cell(i, tc), unit) ?? NaN);
    if (i > 0 && !(times[i] >= times[i - 1])) sorted = false;
    if (i % SLICE === SLICE - 1) yield;
  }
  // Answers come in time order: sort only when they do not.
  let idx: Uint32Array | null = null;
  if (!sorted) {
    idx = new Uint32Array(n);
    for (let i = 0; i < n; i++) idx[i] = i;
    idx.sort((a, b) => times[a] - times[b]);
    yield;
  }
  const order = idx;
  const sortedTimes = order ? Float64Array.from(order, (i) => times[i]) : times;
  const tagText = s.tags ? Object.values(s.tags).join(",") : "";
  const lines: ChartSeries[] = [];
  for (const c of numeric) {
    const values: (number | null)[] = [];
    for (let k = 0; k < n; k++) {
      const v = cell(order ? order[k] : k, c);
      values.push(typeof v === "number" ? v : plotNumber(v));
      if (k % SLICE === SLICE - 1) yield;
    }
    // The legend reads the answer's own cell of a point, found through the order.
    const cellAt = order ? (k: number) => cell(order[k], c) : (k: number) => cell(k, c);
    lines.push({ label: (tagText ? tagText + " · " : "") + s.columns[c], times: sortedTimes, values, cellAt });
  }
  return lines;
}
