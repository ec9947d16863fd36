// @vitest-environment node
// An answer as the grid shows it: cells, times, sorting and the rows as text.
import { describe, expect, it } from "vitest";
import { builtSeriesName, cellText, parseResult, rowsAsText, seriesLabel, sortOrder, timeColumn, timeSeconds, toResultView } from "../../../src/stores/results";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { setCatalogueLoader, useLanguage } from "../../../src/stores/i18n";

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

  it("titles a series the core names itself in the page's language, and a server's series by its name", async () => {
    const locales = join(import.meta.dirname, "..", "..", "..", "locales");
    setCatalogueLoader(async (url) => JSON.parse(readFileSync(join(locales, url.replace("/locales/", "")), "utf8")));
    await useLanguage("en-US");
    const answer = (name: string, tags: Record<string, string> | null = null) => ({
      results: [{ series: [{ name, columns: ["a"], values: [[1]], tags }], error: null }],
      executionTime: null, rowCount: null, error: null,
    });
    const iotdb = { dbType: "iotdb" };
    const influx = { dbType: "influxdb" };
    const cases: [string, { dbType: string }, string | null, Record<string, string> | null, string][] = [
      ["query_result", influx, null, null, "Result"],
      ["default", iotdb, null, null, "Result"],
      // a database of that name, chosen: the server's
      ["default", iotdb, "default", null, "default"],
      ["default", influx, null, null, "default"],
      ["cpu", iotdb, null, { host: "a" }, "cpu (host=a)"],
    ];
    for (const [name, conn, database, tags, shown] of cases)
      expect(seriesLabel(toResultView(answer(name, tags), 0, null, builtSeriesName(conn, database)).series[0]), `${name} in ${database}`).toBe(shown);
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
