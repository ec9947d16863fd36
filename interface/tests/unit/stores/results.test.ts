// @vitest-environment node
// An answer as the grid shows it: cells, times, sorting and the rows as text.
import { describe, expect, it } from "vitest";
import { cellText, parseResult, rowsAsText, sortOrder, timeColumn, timeSeconds, toResultView } from "../../../src/stores/results";

describe("results", () => {
  it("keeps the series' own rows and drops the flat copy", () => {
    const text = JSON.stringify({
      results: [{ series: [{ name: "m", columns: ["time", "v"], values: [["t", 1]], tags: null }], error: null }, { series: null, error: "bad" }],
      executionTime: 1, rowCount: 1, error: null, data: [["t", 1]], columns: ["time", "v"],
    });
    const r = parseResult(text);
    expect(r.data).toBeUndefined();
    const v = toResultView(r, 3);
    expect(v.series).toHaveLength(1);
    expect(v.errors).toEqual([{ statement: 1, text: "bad" }]);
    expect(v.statements).toBe(2);
  });

  it("uses the flat rows when an answer has only those", () => {
    const v = toResultView({ results: [], executionTime: null, rowCount: null, error: null, data: [[1]], columns: ["a"] }, 2);
    expect(v.series[0].rows).toEqual([[1]]);
    expect(v.rowCount).toBe(1);
  });

  it("sorts numbers as numbers and keeps nulls last in both directions", () => {
    const rows = [[10], [null], [9], [100]];
    expect(Array.from(sortOrder(rows, 0, "asc"))).toEqual([2, 0, 3, 1]);
    expect(Array.from(sortOrder(rows, 0, "desc"))).toEqual([3, 0, 2, 1]);
  });

  it("shows null as null and copies rows as tab-separated text", () => {
    expect(cellText(null)).toBe("null");
    expect(cellText({ a: 1 })).toBe('{"a":1}');
    expect(rowsAsText(["a", "b"], [[1, null], ["x\ty", true]])).toBe("a\tb\n1\tnull\nx y\ttrue");
  });

  it("finds the time column and reads its values", () => {
    expect(timeColumn({ statement: 0, name: "", tags: null, columns: ["time", "v"], rows: [["2024-01-01T00:00:00Z", 1]] })).toBe(0);
    expect(timeColumn({ statement: 0, name: "", tags: null, columns: ["host", "v"], rows: [["a", 1]] })).toBe(-1);
    expect(timeSeconds("2024-01-01T00:00:00Z")).toBe(1704067200);
    expect(timeSeconds(1704067200000000000)).toBe(1704067200);
    expect(timeSeconds(1704067200000)).toBe(1704067200);
  });
});
