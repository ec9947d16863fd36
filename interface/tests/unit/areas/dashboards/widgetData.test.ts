// @vitest-environment node
// What a widget draws from an answer: chart lines, table rows or one value.
import { describe, expect, it } from "vitest";
import { chartLines, singleValue, tableOf } from "../../../../src/areas/dashboards/widgetData";
import type { ResultView } from "../../../../src/stores/results";

describe("widget data", () => {
  const view = (series: ResultView["series"]): ResultView => ({ series, errors: [], rowCount: 0, executionTime: 1, elapsed: 1, sqlType: null, statements: 1, messages: [] });
  const answer = view([
    { statement: 0, name: "cpu", tags: { host: "b" }, columns: ["time", "usage"], rows: [["2023-11-14T22:14:20Z", 2], ["2023-11-14T22:13:20Z", 1.5]] },
    { statement: 0, name: "cpu", tags: { host: "a" }, columns: ["time", "usage"], rows: [["2023-11-14T22:13:20Z", 0.5], ["2023-11-14T22:14:20Z", null]] },
  ]);

  it("draws each series in time order, gaps kept as gaps", () => {
    const lines = chartLines(answer);
    expect(lines.map((l) => l.label)).toEqual(["b · usage", "a · usage"]);
    expect([...lines[0].times]).toEqual([1700000000, 1700000060]);
    expect(lines[0].values).toEqual([1.5, 2]);
    expect(lines[1].values).toEqual([0.5, null]);
  });

  it("shows several series in one table and the latest number as the single value", () => {
    const table = tableOf(answer);
    expect(table.columns).toEqual(["series", "time", "usage"]);
    expect(table.rows).toHaveLength(4);
    expect(singleValue(answer)).toEqual({ value: 2, column: "usage" });
    expect(singleValue(view([{ statement: 0, name: "x", tags: null, columns: ["name"], rows: [["a"]] }]))).toBeNull();
  });
});
