// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { chartSeries, prepareChart } from "../../../../src/areas/query/chartData";
import type { SeriesView } from "../../../../src/stores/results";

// The rows of a series of n, made once for every series of that length: what the test measures
// is the lines' making, not the making of its input (which costs seconds on a loaded machine).
const rowsOf = new Map<number, SeriesView["rows"]>();
function series(n: number): SeriesView {
  let rows = rowsOf.get(n);
  if (!rows) {
    const made: SeriesView["rows"] = [];
    const start = Date.UTC(2024, 0, 1);
    for (let i = 0; i < n; i++) made.push([new Date(start + i * 1000).toISOString(), "h", i % 7 ? i * 0.5 : null]);
    rowsOf.set(n, (rows = made));
  }
  // A series of its own each time: the lines made ahead are kept by series.
  return { statement: 0, name: "cpu", tags: { host: "a" }, columns: ["time", "host", "v"], rows, time: null };
}

// The first index at which two lines differ (-1: none, the lengths too); a deep equality of
// arrays this long costs seconds on a loaded machine.
function firstDifference(a: ArrayLike<unknown>, b: ArrayLike<unknown>): number {
  for (let i = 0; i < Math.max(a.length, b.length); i++) if (i >= a.length || i >= b.length || !Object.is(a[i], b[i])) return i;
  return -1;
}

describe("chart lines made ahead", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("makes the lines in idle slices, the same as made at once, and stops when told", () => {
    const queued: ((d: { timeRemaining(): number }) => void)[] = [];
    vi.stubGlobal("requestIdleCallback", (cb: (d: { timeRemaining(): number }) => void) => queued.push(cb));
    vi.stubGlobal("cancelIdleCallback", () => void queued.splice(0));
    // Each idle period has room for two looks at the clock: a slice of rows each.
    const run = () => {
      const cb = queued.shift()!;
      let looks = 0;
      cb({ timeRemaining: () => (looks++ < 2 ? 10 : 0) });
    };
    // Two and a half slices of rows: the times and the values take five slices, three periods.
    const rows = 20_000;
    const ahead = series(rows);
    prepareChart([ahead]);
    let periods = 0;
    while (queued.length > 0) {
      run();
      periods++;
    }
    // Spread over several idle periods, never in one long task.
    expect(periods).toBeGreaterThan(2);
    const [line] = chartSeries([ahead]);
    const [direct] = chartSeries([series(rows)]);
    expect(line.label).toBe("a · v");
    expect(line.times).toHaveLength(rows);
    expect(firstDifference(line.times, direct.times)).toBe(-1);
    expect(firstDifference(line.values, direct.values)).toBe(-1);
    expect(line.values[7]).toBeNull();
    expect(line.cellAt!(9)).toBe(4.5);

    // Stopped half-way, the chart still gets whole lines (finished on the click).
    const half = series(rows);
    const stop = prepareChart([half]);
    run();
    stop();
    expect(queued).toHaveLength(0);
    expect(firstDifference(chartSeries([half])[0].values, direct.values)).toBe(-1);
  });
});
