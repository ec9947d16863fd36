// @vitest-environment node
// What a widget draws from an answer: chart lines, table rows or one value.
import { describe, expect, it } from "vitest";
import { chartLines, fitWidths, singleValue, singleValueText, tableOf } from "../../../../src/areas/dashboards/widgetData";
import { ExactNumber } from "../../../../src/core/json";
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

  it("shows several series in one table, and the first number as the statement ordered its rows as the single value", () => {
    const table = tableOf(answer);
    expect(table.columns).toEqual(["series", "time", "usage"]);
    expect(table.rows).toHaveLength(4);
    expect(singleValue(answer)).toEqual({ value: 2, column: "usage" });
    expect(singleValue(view([{ statement: 0, name: "x", tags: null, columns: ["name"], rows: [["a"]] }]))).toBeNull();
    // ORDER BY time DESC over two points 1 ns apart: the newest comes first and is the one shown.
    const tie = view([{ statement: 0, name: "tie", tags: null, columns: ["time", "v"], rows: [["2023-11-14T22:13:20.000000001Z", 2], ["2023-11-14T22:13:20Z", 1]] }]);
    expect(singleValue(tie)).toEqual({ value: 2, column: "v" });
    // A row without a value there is passed over.
    expect(singleValue(view([{ statement: 0, name: "m", tags: null, columns: ["time", "v"], rows: [["2023-11-14T22:13:20Z", null], ["2023-11-14T22:13:21Z", 7]] }]))?.value).toBe(7);
  });

  it("writes the single value as the grid does: −0, NaN and the infinities, every digit grouped", () => {
    const cases: [number | ExactNumber, string, string][] = [
      [-0, "en-US", "-0"],
      [NaN, "en-US", "NaN"],
      [Infinity, "en-US", "Infinity"],
      [-Infinity, "zh-CN", "-Infinity"],
      [0.1, "en-US", "0.1"],
      [1234567.5, "en-US", "1,234,567.5"],
      [new ExactNumber("9223372036854775807"), "en-US", "9,223,372,036,854,775,807"],
    ];
    for (const [v, locale, text] of cases) expect(singleValueText(v, locale), String(v)).toBe(text);
  });

  it("draws NaN and the infinities as gaps, not points", () => {
    const lines = chartLines(view([{ statement: 0, name: "m", tags: null, columns: ["time", "v"], rows: [["2023-11-14T22:13:20Z", NaN], ["2023-11-14T22:13:21Z", -0], ["2023-11-14T22:13:22Z", Infinity], ["2023-11-14T22:13:23Z", 1]] }]));
    expect(lines[0].values).toEqual([null, -0, null, 1]);
    // The legend keeps the cells as they are.
    expect(Object.is(lines[0].cells[1], -0)).toBe(true);
    expect(lines[0].cells[0]).toBeNaN();
  });

  it("fits a table widget's columns to its width, never cutting a cell without an ellipsis", () => {
    const columns = ["time", "root.w.d1.temperature", "root.w.d1.pressure"];
    const rows = [["2023-11-14T22:13:20Z", 21.5, 297.5], ["2023-11-14T22:14:20Z", 22.25, 1013.25]];
    const text = (v: unknown) => String(v);
    const total = (ws: number[]) => ws.reduce((a, b) => a + b, 0);
    // Room for everything: the grid's own widths.
    const wide = fitWidths(columns, rows, text, 2000);
    expect(wide.map(Math.round)).toEqual([174, 182, 159]);
    // Less room: the headings give way first, every value keeps its whole width.
    const mid = fitWidths(columns, rows, text, 400);
    expect(total(mid)).toBeLessThanOrEqual(400);
    expect(mid[0]).toBe(174);
    expect(mid[2]).toBeGreaterThanOrEqual("1013.25".length * 7.6 + 22 - 1);
    // Too little for the values: the times narrow (their cells end in an ellipsis), the numbers keep their width.
    const narrow = fitWidths(columns, rows, text, 240);
    expect(total(narrow)).toBeLessThanOrEqual(240);
    expect(narrow.slice(1).map(Math.round)).toEqual([60, 75]);
    expect(narrow[0]).toBeLessThan(174);
    // Then the numbers narrow too.
    const tight = fitWidths(columns, rows, text, 150);
    expect(tight[0]).toBe(40);
    expect(total(tight)).toBeLessThanOrEqual(150);
    // Narrower than the narrowest columns: they scroll.
    expect(fitWidths(columns, rows, text, 100)).toEqual([40, 40, 40]);
  });
});
