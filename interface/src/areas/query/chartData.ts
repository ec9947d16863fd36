// The lines a query's chart draws: one per numeric column of each series with a time column.
import { isNumber, plotNumber, timeColumn, timeSeconds, type SeriesView } from "../../stores/results";
import type { ChartSeries } from "../../ui/Chart";

export function chartSeries(all: SeriesView[]): ChartSeries[] {
  const out: ChartSeries[] = [];
  for (const s of all) {
    const tc = timeColumn(s);
    if (tc < 0) continue;
    const numeric = s.columns.map((_, i) => i).filter((i) => i !== tc && s.rows.some((r) => isNumber(r[i])));
    if (numeric.length === 0) continue;
    const unit = s.time?.column === tc ? s.time.unit : null;
    const n = s.rows.length;
    const times = new Float64Array(n);
    let sorted = true;
    for (let i = 0; i < n; i++) {
      times[i] = timeSeconds(s.rows[i][tc], unit) ?? NaN;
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
    for (const c of numeric) {
      const values: (number | null)[] = new Array(n);
      const cells: unknown[] = new Array(n);
      for (let k = 0; k < n; k++) {
        const cell = s.rows[idx ? idx[k] : k][c];
        cells[k] = cell;
        values[k] = plotNumber(cell);
      }
      out.push({ label: (tagText ? tagText + " · " : "") + s.columns[c], times: sortedTimes, values, cells });
    }
  }
  return out;
}
