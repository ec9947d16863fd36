import { describe, expect, it } from "vitest";
import { ExactNumber } from "../../src/core/json";
import {
  cellText,
  localeNumberText,
  parseResult,
  rowsAsCsv,
  rowsAsText,
  seriesCellText,
  sortOrder,
  timeSeconds,
  timeText,
  timeUnitOf,
  toResultView,
  withoutData,
} from "../../src/stores/results";
import { chartSeries } from "../../src/areas/query/chartData";
import { singleValue, tableOf } from "../../src/areas/dashboards/widgetData";
import { timeTicks, valueTicks } from "../../src/ui/chartAxes";

const exact = (t: string) => new ExactNumber(t);

// An answer as the core writes it: the rows once in the series and again in "data".
function answer(columns: string[], rowsText: string, extra = ""): string {
  return (
    `{"results":[{"series":[{"name":"m","columns":${JSON.stringify(columns)},"values":[${rowsText}],"tags":null}],"error":null}],` +
    `"executionTime":3,"rowCount":2,"error":null${extra},"data":[${rowsText}],"columns":${JSON.stringify(columns)}}`
  );
}

describe("an answer's digits reach the screen", () => {
  const text = answer(["time", "big", "v"], "[1700000000123456789,9223372036854775807,1.5],[1700000000123456790,9007199254740993,123456789.12345679]");

  it("reads the series once, without the flat copy, keeping every digit", () => {
    const cut = withoutData(text);
    expect(cut).not.toContain('"data"');
    expect(JSON.parse(cut!).columns).toEqual(["time", "big", "v"]);
    const r = parseResult(text);
    expect(r.data).toBeUndefined();
    expect(r.results[0].series![0].values).toEqual([
      [exact("1700000000123456789"), exact("9223372036854775807"), 1.5],
      [exact("1700000000123456790"), exact("9007199254740993"), 123456789.12345679],
    ]);
  });

  it.each([
    ["data last", '{"results":[{"series":[{"name":"m","columns":["a"],"values":[[1]]}]}],"data":[[1]]}'],
    ["a string holding the key's text", '{"results":[{"series":[{"name":",\\"data\\":[","columns":["a"],"values":[["],\\"columns\\":["]]}]}],"data":[["],\\"columns\\":["]],"columns":["a"]}'],
    ["no series", '{"results":[{"series":null}],"data":[[9007199254740993]],"columns":["a"]}'],
    ["no data", '{"results":[{"series":[{"name":"m","columns":["a"],"values":[[2]]}]}]}'],
  ])("reads an answer with %s as a whole parse does", (_name, t) => {
    const whole = JSON.parse(t.replace("9007199254740993", "1"));
    const r = parseResult(t) as unknown as Record<string, unknown>;
    if (whole.results.some((i: { series: unknown[] | null }) => i.series && i.series.length > 0)) delete whole.data;
    else whole.data = [[exact("9007199254740993")]];
    expect(r).toEqual(whole);
  });

  it("shows, copies and sorts the kept numbers by their digits, and 3.x times as RFC 3339", () => {
    const view = toResultView(parseResult(text), 5, timeUnitOf({ dbType: "influxdb", version: "3.x" }));
    const s = view.series[0];
    expect(s.time).toEqual({ column: 0, unit: "ns" });
    const show = seriesCellText(s);
    expect(s.rows.map((r) => r.map((v, c) => show(v, c)))).toEqual([
      ["2023-11-14T22:13:20.123456789Z", "9223372036854775807", "1.5"],
      ["2023-11-14T22:13:20.12345679Z", "9007199254740993", "123456789.12345679"],
    ]);
    expect(rowsAsText(s.columns, s.rows, show).split("\n")[2]).toBe("2023-11-14T22:13:20.12345679Z\t9007199254740993\t123456789.12345679");
    // 2^63−1 sorts above 2^53+1 although both are the same double
    expect(Array.from(sortOrder(s.rows, 1, "asc"))).toEqual([1, 0]);
    expect(Array.from(sortOrder([[exact("9007199254740993")], [9007199254740991], [exact("9007199254740992")]], 0, "desc"))).toEqual([0, 2, 1]);
  });

  it.each([
    [1700000000123456789n, "ns", "2023-11-14T22:13:20.123456789Z"],
    [1700000000000000000n, "ns", "2023-11-14T22:13:20Z"],
    [1700000000100000000n, "ns", "2023-11-14T22:13:20.1Z"],
    [1700000000123n, "ms", "2023-11-14T22:13:20.123Z"],
    [-1n, "ns", "1969-12-31T23:59:59.999999999Z"],
    [-1500n, "ms", "1969-12-31T23:59:58.5Z"],
    [0n, "ms", "1970-01-01T00:00:00Z"],
    [1700000000123456n, "us", "2023-11-14T22:13:20.123456Z"],
  ] as const)("time %s %s is %s", (n, unit, want) => {
    const v = Number.isSafeInteger(Number(n)) ? Number(n) : exact(String(n));
    expect(timeText(v, unit)).toBe(want);
  });

  it("leaves what is no integer time as the cell's text", () => {
    expect(timeText(1.5, "ms")).toBeNull();
    expect(timeText(exact("1e400"), "ns")).toBeNull();
    expect(timeText(exact("99999999999999999999999"), "ms")).toBeNull();
    expect(timeText("2023-11-14T22:13:20Z", "ns")).toBeNull();
    expect(cellText(exact("-1e400"))).toBe("-1e400");
    expect(cellText({ a: exact("9007199254740993") })).toBe('{"a":9007199254740993}');
  });

  it("shows IoTDB's Time column in milliseconds and guesses the unit of others by size", () => {
    const iot = toResultView(parseResult(answer(["Time", "root.sg.d.s"], "[1700000000123,9223372036854775807]")), 1, timeUnitOf({ dbType: "iotdb" }));
    expect(seriesCellText(iot.series[0])(iot.series[0].rows[0][0], 0)).toBe("2023-11-14T22:13:20.123Z");
    expect(seriesCellText(iot.series[0])(iot.series[0].rows[0][1], 1)).toBe("9223372036854775807");
    const guessed = toResultView(parseResult(answer(["time", "v"], "[1700000000,1]")), 1, null);
    expect(guessed.series[0].time).toEqual({ column: 0, unit: "s" });
    const strings = toResultView(parseResult(answer(["time", "v"], '["2023-11-14T22:13:20Z",1]')), 1, null);
    expect(strings.series[0].time).toBeNull();
  });

  it("writes RFC 4180 CSV with a header: CRLF, quotes doubled, nulls empty", () => {
    const csv = rowsAsCsv(["time", "note", "n"], [["t1", 'say "hi", then\nleave', exact("9223372036854775807")], ["t2", null, 1.5]]);
    expect(csv).toBe('time,note,n\r\nt1,"say ""hi"", then\nleave",9223372036854775807\r\nt2,,1.5\r\n');
  });

  it("draws the kept numbers and gives the legend their digits", () => {
    const view = toResultView(parseResult(text), 5, "ns");
    const [big] = chartSeries(view.series);
    expect(Array.from(big.times)).toEqual([1700000000.1234567, 1700000000.1234567]);
    expect(big.values).toEqual([9223372036854775807, 9007199254740993]);
    expect([0, 1].map((i) => big.cellAt!(i))).toEqual([exact("9223372036854775807"), exact("9007199254740993")]);
  });

  it("puts the points of an answer out of time order in order, each with its own cell", () => {
    const view = toResultView(parseResult(answer(["time", "v"], '["2024-01-02T00:00:00Z",2],["2024-01-01T00:00:00.5Z",9007199254740993],["2024-01-03T00:00:00Z",3]')), 1);
    const [line] = chartSeries(view.series);
    expect(Array.from(line.times)).toEqual([1704067200.5, 1704153600, 1704240000]);
    expect(line.values).toEqual([9007199254740992, 2, 3]);
    expect([0, 1, 2].map((i) => line.cellAt!(i))).toEqual([exact("9007199254740993"), 2, 3]);
    // Made once per series: the chart drawn again reads the same lines.
    expect(chartSeries(view.series)[0]).toBe(line);
  });

  it("gives a dashboard's table and metric widgets every digit", () => {
    const view = toResultView(parseResult(text), 5, "ns");
    const table = tableOf(view);
    expect(table.text(table.rows[1][0], 0)).toBe("2023-11-14T22:13:20.12345679Z");
    expect(table.text(table.rows[1][1], 1)).toBe("9007199254740993");
    // Rows as ORDER BY time DESC gives them: the first is the one shown.
    const only = toResultView(parseResult(answer(["time", "big"], "[2,9007199254740993],[1,1]")), 1, "s");
    expect(singleValue(only)).toEqual({ value: exact("9007199254740993"), column: "big" });
    expect(localeNumberText(exact("9007199254740993"), "en-US")).toBe("9,007,199,254,740,993");
    expect(localeNumberText(123456789.12345679, "de-DE")).toBe("123.456.789,12345679");
    expect(localeNumberText(exact("1e400"), "en-US")).toBe("1e400");
  });
});

describe("chart axis labels", () => {
  it.each([
    ["en-US", [0, 0.25, 0.5, 0.75], ["0", "0.25", "0.5", "0.75"]],
    ["zh-CN", [0, 2000, 4000], ["0", "2,000", "4,000"]],
    ["de-DE", [0, 0.5, 1], ["0", "0,5", "1"]],
    ["en-US", [1000000, 1000001], ["1,000,000", "1,000,001"]],
  ])("%s values %j", (locale, splits, want) => {
    expect(valueTicks(splits, locale)).toEqual(want);
  });

  it("writes the date under the first time of each day, in the page's language", () => {
    const t0 = Date.UTC(2023, 10, 14, 23, 0) / 1000;
    const en = timeTicks([t0, t0 + 3600, t0 + 7200], "en-US", 7200);
    expect(en).toEqual(["23:00\n11/14/2023", "00:00\n11/15/2023", "01:00"]);
    const zh = timeTicks([t0], "zh-CN", 7200);
    expect(zh[0]).toBe("23:00\n2023/11/14");
  });
});

describe("time cells as seconds for the chart", () => {
  it.each([
    "2023-11-14T22:13:20Z",
    "2023-11-14T22:13:20.5Z",
    "2023-11-14T22:13:20.123456789Z",
    "1969-12-31T23:59:59.25Z",
    "2024-02-29T00:00:00Z",
  ])("%s reads as Date.parse does", (text) => {
    // Date.parse keeps milliseconds; the digits past them are kept here.
    expect(timeSeconds(text)).toBeCloseTo(Date.parse(text) / 1000, 3);
  });

  it("leaves other forms to Date.parse", () => {
    expect(timeSeconds("2023-11-14T22:13:20+01:00")).toBe(Date.parse("2023-11-14T21:13:20Z") / 1000);
    expect(timeSeconds("not a time")).toBeNull();
  });
});
