// A query tab's answer as it is held: typed columns that read back exactly, the budget, the sort
// of every held row and the copy of every held row.
import { describe, expect, it } from "vitest";
import { ExactNumber, parseJson } from "../../../src/core/json";
import { AnswerReader } from "../../../src/stores/answer";
import { RowTable, canonicalTime, timeTextOf } from "../../../src/stores/rowTable";
import { cellText, copyRows, sortOrder, type Rows } from "../../../src/stores/results";

const exact = (t: string) => new ExactNumber(t);
const table = (rows: unknown[][]) => {
  const tb = new RowTable(rows[0].length);
  for (const r of rows) tb.append(r);
  return tb;
};
const column = (rows: Rows, c: number, order?: Uint32Array) => Array.from({ length: rows.length }, (_, k) => rows.at(order ? order[k] : k)![c]);

describe("held rows", () => {
  it("read back every cell as it came", () => {
    const rows: unknown[][] = [
      ["2024-01-01T00:00:20Z", 1.5, "a", true, exact("9007199254740993")],
      ["2024-02-29T23:59:59.100Z", -0, "a", false, { k: [1, "x"] }],
      ["2024-01-01T00:00:20.000000000Z", NaN, "x".repeat(40), null, exact("1e400")],
      ["2024-13-01T00:00:00Z", Infinity, "NaN", null, 3],
      ["0099-01-01T00:00:00Z", null, null, null, null],
      ["2024-01-01T00:00:20+08:00", 0, "", true, "2023-02-29T00:00:00Z"],
    ];
    const tb = table(rows);
    expect(tb.length).toBe(rows.length);
    for (let i = 0; i < rows.length; i++) expect(tb.at(i)).toEqual(rows[i]);
    expect(Object.is(tb.cell(1, 1), -0)).toBe(true);
    expect([cellText(tb.cell(1, 1)), cellText(tb.cell(2, 1)), cellText(tb.cell(3, 1)), cellText(tb.cell(0, 4))]).toEqual(["-0", "NaN", "Infinity", "9007199254740993"]);
    expect(tb.at(rows.length)).toBeUndefined();
  });

  it("keep only texts that read back the same as times", () => {
    for (const s of ["1970-01-01T00:00:00Z", "2024-02-29T12:34:56.1Z", "2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z", "2024-01-01T00:00:00.000Z"]) {
      const t = canonicalTime(s);
      expect(t && timeTextOf(t.seconds, t.nanos, t.digits)).toBe(s);
    }
    for (const s of ["2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567890Z"])
      expect(canonicalTime(s)).toBeNull();
  });

  it("hold the first rows up to the budget, count the rest, and say so", () => {
    const a = new AnswerReader(null, null, 64 * 1024);
    const lines = [
      { series: { statement: 0, name: "m", tags: null, columns: ["time", "s"] } },
      ...Array.from({ length: 10 }, (_, b) => ({ values: Array.from({ length: 100 }, (_, i) => ["2024-01-01T00:00:00Z", "v" + (b * 100 + i) + "x".repeat(100)]) })),
      { series: { statement: 0, name: "late", tags: null, columns: ["n"] } },
      { values: [[1], [2]] },
      { end: { rowCount: 1002, executionTime: 5, sqlType: "SELECT", statements: 1 } },
    ];
    for (const l of lines) a.line(l);
    const v = a.view(9);
    expect(v.answer).toMatchObject({ done: true, over: true, received: 1002, cut: false, failed: null });
    expect(v.answer!.held).toBeGreaterThan(50);
    expect(v.answer!.held).toBeLessThan(400);
    expect(v.series.map((s) => [s.name, s.rows.length])).toEqual([["m", v.answer!.held]]);
    expect(v.series[0].rows.at(0)).toEqual(["2024-01-01T00:00:00Z", "v0" + "x".repeat(100)]);
    expect(v.rowCount).toBe(1002);
  });

  it("count the columns' growth against the budget, so that rows of numbers alone stop at it too", () => {
    const budget = 1024 * 1024;
    const a = new AnswerReader(null, null, budget);
    a.line({ series: { statement: 0, name: "n", tags: null, columns: ["time", "a", "b"] } });
    // 32 bytes a row of a time and two numbers: the held rows stop where their columns fill it.
    for (let b = 0; b < 100; b++) a.line({ values: Array.from({ length: 1000 }, (_, i) => ["2024-01-01T00:00:00.5Z", b * 1000 + i, 0.5]) });
    const held = a.series[0].rows;
    expect({ over: a.over, received: a.received }).toEqual({ over: true, received: 100_000 });
    expect(a.held).toBeGreaterThan(20_000);
    expect(held.bytes).toBeLessThanOrEqual(budget);
    expect(held.length).toBe(a.held);
    expect(held.at(a.held - 1)).toEqual(["2024-01-01T00:00:00.5Z", a.held - 1, 0.5]);
  });

  it("hold five million rows of a time and three numbers within the page's budget", () => {
    const a = new AnswerReader();
    a.line({ series: { statement: 0, name: "cpu", tags: null, columns: ["time", "a", "b", "c"] } });
    const batch = { values: Array.from({ length: 5000 }, (_, i) => [`2024-01-01T00:${String(Math.floor(i / 60) % 60).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}.123456789Z`, i, i * 0.5, -i]) };
    for (let b = 0; b < 1000; b++) a.line(batch);
    expect({ over: a.over, held: a.held }).toEqual({ over: false, held: 5_000_000 });
    expect(a.series[0].rows.at(4_999_999)).toEqual(batch.values[4999]);
  }, 60000);

  it("say how an answer ended: a statement's error, a failure after rows, a body cut off", () => {
    const a = new AnswerReader();
    for (const l of [{ series: { statement: 0, name: "m", columns: ["n"] } }, { values: [[1]] }, { error: { statement: 1, text: "bad" } }]) a.line(l);
    expect(a.view(1, true).answer).toMatchObject({ done: true, cut: true, received: 1 });
    a.line({ failed: { text: "查询执行失败: boom", stopped: false } });
    expect({ errors: a.view(1).errors, answer: a.view(1, true).answer }).toMatchObject({
      errors: [{ statement: 1, text: "bad" }],
      answer: { cut: false, failed: "查询执行失败: boom" },
    });
  });
});

describe("sorting every held row", () => {
  const cases: [string, unknown[], unknown[]][] = [
    [
      "times by their instant, to the nanosecond",
      ["2023-11-14T22:13:20.791Z", "2023-11-14T22:13:20Z", null, "2023-11-14T22:13:20.79Z", "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20.1Z", "2023-11-14T23:13:19.9+01:00"],
      ["2023-11-14T23:13:19.9+01:00", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.1Z", "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20.79Z", "2023-11-14T22:13:20.791Z", null],
    ],
    [
      "numbers exactly, kept integers among them, NaN after the infinity, null last",
      [exact("9007199254740993"), null, 9007199254740992, "NaN", -0.5, exact("-9223372036854775808"), Infinity, "-Infinity", exact("9007199254740995")],
      ["-Infinity", exact("-9223372036854775808"), -0.5, 9007199254740992, exact("9007199254740993"), exact("9007199254740995"), Infinity, "NaN", null],
    ],
    ["integer epoch times", [exact("1700000000123456790"), exact("1700000000123456789"), 1700000000], [1700000000, exact("1700000000123456789"), exact("1700000000123456790")]],
    ["text as text", ["b", null, "B", "a"], ["B", "a", "b", null]],
  ];
  it.each(cases)("%s", (_name, cells, sorted) => {
    for (const rows of [cells.map((v) => [v]), table(cells.map((v) => [v]))] as Rows[]) {
      expect(column(rows, 0, sortOrder(rows, 0, "asc"))).toEqual(sorted);
      // Descending turns the order round but keeps the nulls last.
      const nulls = sorted.filter((v) => v === null);
      expect(column(rows, 0, sortOrder(rows, 0, "desc"))).toEqual([...sorted.filter((v) => v !== null).reverse(), ...nulls]);
    }
  });

  it("sorts all of a large answer, not the rows a grid draws", () => {
    const tb = new RowTable(1);
    for (let n = 0; n < 120_000; n++) tb.append([n]);
    const order = sortOrder(tb, 0, "desc");
    expect([tb.cell(order[0], 0), tb.cell(order[119_999], 0), order.length]).toEqual([119_999, 0, 120_000]);
  });
});

describe("copying every held row", () => {
  const rows = table([
    ["2024-01-01T00:00:00.5Z", exact("9007199254740993"), 'say "hi", then\tgo'],
    ["2024-01-01T00:00:01Z", -0, null],
    ["2024-01-01T00:00:02Z", 2, "x"],
  ]);
  it("writes every row in the order shown, as text and as CSV", () => {
    const order = sortOrder(rows, 2, "asc");
    expect(copyRows("text", ["time", "n", "s"], rows, order).text).toBe(
      "time\tn\ts\n2024-01-01T00:00:00.5Z\t9007199254740993\tsay \"hi\", then go\n2024-01-01T00:00:02Z\t2\tx\n2024-01-01T00:00:01Z\t-0\tnull",
    );
    expect(copyRows("csv", ["time", "n", "s"], rows, null).text).toBe(
      'time,n,s\r\n2024-01-01T00:00:00.5Z,9007199254740993,"say ""hi"", then\tgo"\r\n2024-01-01T00:00:01Z,-0,\r\n2024-01-01T00:00:02Z,2,x\r\n',
    );
  });

  it("stops at the bound with the rows that fit, and says how many those are", () => {
    const out = copyRows("text", ["time", "n", "s"], rows, null, undefined, 80);
    expect({ copied: out.copied, total: out.total, lines: out.text.split("\n").length }).toEqual({ copied: 1, total: 3, lines: 2 });
  });

  it("gives 120,001 lines for 120,000 rows", () => {
    const tb = new RowTable(1);
    for (let n = 0; n < 120_000; n++) tb.append([n]);
    expect(copyRows("text", ["n"], tb, sortOrder(tb, 0, "desc")).text.split("\n")).toHaveLength(120_001);
  });
});

describe("an answer of the whole form", () => {
  it("is read into the same held series as its lines would be", () => {
    const a = new AnswerReader();
    a.whole(parseJson('{"results":[{"series":[{"name":"cpu","tags":{"host":"a"},"columns":["time","v"],"values":[["2024-01-01T00:00:00Z",9007199254740993]]}]},{"error":"oops"}],"rowCount":1,"executionTime":3,"sqlType":"SELECT"}') as never);
    const v = a.view(5);
    expect({ names: v.series.map((s) => [s.name, s.tags, s.rows.at(0)]), errors: v.errors, rows: v.rowCount, statements: v.statements }).toEqual({
      names: [["cpu", { host: "a" }, ["2024-01-01T00:00:00Z", exact("9007199254740993")]]],
      errors: [{ statement: 1, text: "oops" }],
      rows: 1,
      statements: 2,
    });
  });
});
