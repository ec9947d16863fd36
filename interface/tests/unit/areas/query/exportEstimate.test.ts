// @vitest-environment node
// The export estimate of the answer a tab holds: its rows, and the bytes its cells take in each
// format, never a value of the answer read as a count.
import { describe, expect, it } from "vitest";
import { answerEstimate, formatBytes } from "../../../../src/areas/query/exportEstimate";
import { ExactNumber } from "../../../../src/core/json";
import { rowsAsCsv, type ResultView } from "../../../../src/stores/results";

const view = (series: ResultView["series"], rowCount = series.reduce((n, s) => n + s.rows.length, 0)): ResultView => ({
  series,
  errors: [],
  rowCount,
  executionTime: 1,
  elapsed: 1,
  sqlType: "SELECT",
  statements: 1,
  messages: [],
});

// A 3.x answer of nine rows whose integers would read as an absurd count.
const digits = view([
  {
    statement: 0,
    name: "query_result",
    tags: null,
    columns: ["time", "big", "count"],
    rows: Array.from({ length: 9 }, (_, i) => [new ExactNumber(String(1700000000123456789n + BigInt(i))), new ExactNumber("9007199254740993"), i]),
  },
]);

describe("the export estimate of a held answer", () => {
  it("counts the answer's rows, whatever its values say", () => {
    for (const format of ["Csv", "Json", "Excel", "Sql"] as const) {
      const e = answerEstimate(digits, format);
      expect(e.rowCount, format).toBe(9);
      expect(e.estimatedSize, format).toBeLessThan(20000);
      expect(e.estimatedDuration, format).toBe(1);
      expect(e.estimatedSizeFormatted, format).toBe(formatBytes(e.estimatedSize));
    }
  });

  it("sizes a CSV file as its cells write it", () => {
    const rows = Array.from({ length: 3000 }, (_, i) => [`2023-11-14T22:${String(i % 60).padStart(2, "0")}:00Z`, "host-" + (i % 7), i * 0.25, i % 3 === 0 ? null : "ünïcode"]);
    const answer = view([{ statement: 0, name: "cpu", tags: null, columns: ["time", "host", "usage", "note"], rows }]);
    const csv = new TextEncoder().encode(rowsAsCsv(answer.series[0].columns, rows)).length;
    const e = answerEstimate(answer, "Csv");
    expect(Math.abs(e.estimatedSize - csv) / csv).toBeLessThan(0.05);
  });

  it("reads an even sample of a large answer and scales it to every row, and to rows the grid did not keep", () => {
    const rows = Array.from({ length: 200000 }, (_, i) => [i, "abcdefghij"]);
    const whole = answerEstimate(view([{ statement: 0, name: "m", tags: null, columns: ["n", "s"], rows }]), "Csv");
    expect(whole.rowCount).toBe(200000);
    const perRow = whole.estimatedSize / 200000;
    expect(perRow).toBeGreaterThan(15);
    expect(perRow).toBeLessThan(20);
    // The server said there were more rows than the grid holds.
    const cut = answerEstimate(view([{ statement: 0, name: "m", tags: null, columns: ["n", "s"], rows: rows.slice(0, 1000) }], 200000), "Csv");
    expect(cut.rowCount).toBe(200000);
    expect(Math.abs(cut.estimatedSize - whole.estimatedSize) / whole.estimatedSize).toBeLessThan(0.2);
    expect(cut.estimatedDuration).toBe(20);
  });

  it("writes sizes as the core does", () => {
    expect([512, 1536, 120000, 5 * 1024 ** 3].map(formatBytes)).toEqual(["512.00 B", "1.50 KB", "117.19 KB", "5.00 GB"]);
  });
});
