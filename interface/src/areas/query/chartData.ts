// The lines a query's chart draws: one per numeric column of each series with a time column.
// A series' lines are made once and kept with it, so that going back to the chart draws at once.
import { isNumber, plotNumber, timeColumn, timeSeconds, type SeriesView } from "../../stores/results";
import type { ChartSeries } from "../../ui/Chart";

const made = new WeakMap<SeriesView, ChartSeries[]>();

export function chartSeries(all: SeriesView[]): ChartSeries[] {
  const out: ChartSeries[] = [];
  for (const s of all) {
    let lines = made.get(s);
    if (!lines) {
      lines = linesOf(s);
      made.set(s, lines);
    }
    out.push(...lines);
  }
  return out;
}

function linesOf(s: SeriesView): ChartSeries[] {
  const tc = timeColumn(s);
  if (tc < 0) return [];
  const rows = s.rows;
  const numeric = s.columns.map((_, i) => i).filter((i) => i !== tc && rows.some((r) => isNumber(r[i])));
  if (numeric.length === 0) return [];
  const unit = s.time?.column === tc ? s.time.unit : null;
  const n = rows.length;
  const times = new Float64Array(n);
  let sorted = true;
  for (let i = 0; i < n; i++) {
    times[i] = timeSeconds(rows[i][tc], unit) ?? NaN;
    if (i > 0 && !(times[i] >= times[i - 1])) sorted = false;
  }
  // Answers come in time order: sort only when they do not.
  let idx: Uint32Array | null = null;
  if (!sorted) {
    idx = new Uint32Array(n);
    for (let i = 0; i < n; i++) idx[i] = i;
    idx.sort((a, b) => times[a] - times[b]);
  }
  const sortedTimes = idx ? Float64Array.from(idx, (i) => times[i]) : times;
  const tagText = s.tags ? Object.values(s.tags).join(",") : "";
  return numeric.map((c) => {
    const values: (number | null)[] = [];
    for (let k = 0; k < n; k++) {
      const v = rows[idx ? idx[k] : k][c];
      values.push(typeof v === "number" ? v : plotNumber(v));
    }
    // The legend reads the answer's own cell of a point, found through the order.
    const cellAt = idx ? (k: number) => rows[idx[k]][c] : (k: number) => rows[k][c];
    return { label: (tagText ? tagText + " · " : "") + s.columns[c], times: sortedTimes, values, cellAt };
  });
}
