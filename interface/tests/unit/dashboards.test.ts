// The dashboards' pure logic: where widgets go on the grid when one is added, moved or resized,
// and how a widget's statement gets its variables and time range.
import { describe, expect, it } from "vitest";
import { changedIds, clampRect, firstFree, moveWidget, overlaps, rowsNeeded, type Placed } from "../../src/areas/dashboards/layout";
import { dialectOf, intervalFor, joinSource, relativeRange, splitSource, substitute, timeFilter, type DashboardTimeRange } from "../../src/areas/dashboards/query";
import { chartLines, singleValue, tableOf } from "../../src/areas/dashboards/widgetData";
import type { ResultView } from "../../src/stores/results";
import { choicesOf, queryChoices, variableValues } from "../../src/areas/dashboards/state";
import type { Dashboard } from "../../src/areas/dashboards/api";

const w = (id: string, x: number, y: number, width: number, height: number): Placed => ({ id, position: { x, y, width, height } });
const noOverlap = (list: Placed[]) => {
  for (const a of list) for (const b of list) if (a !== b) expect(overlaps(a.position, b.position), `${a.id} over ${b.id}`).toBe(false);
};

describe("grid placement", () => {
  it("fits a rectangle into the columns", () => {
    const cases: [Parameters<typeof clampRect>[0], number, ReturnType<typeof clampRect>][] = [
      [{ x: 10, y: 0, width: 4, height: 2 }, 12, { x: 8, y: 0, width: 4, height: 2 }],
      [{ x: -3, y: -1, width: 0, height: 0 }, 12, { x: 0, y: 0, width: 1, height: 1 }],
      [{ x: 2, y: 1, width: 20, height: 3 }, 12, { x: 0, y: 1, width: 12, height: 3 }],
      [{ x: 1.6, y: 2.4, width: 2.5, height: 99 }, 6, { x: 2, y: 2, width: 3, height: 24 }],
      [{ x: NaN, y: 3, width: 2, height: 2 }, 0, { x: 0, y: 3, width: 1, height: 2 }],
    ];
    for (const [r, cols, want] of cases) expect(clampRect(r, cols)).toEqual(want);
  });

  it("puts a new widget in the first gap, else below everything", () => {
    const list = [w("a", 0, 0, 6, 4), w("b", 6, 0, 3, 2)];
    expect(firstFree(list, 3, 2, 12)).toEqual({ x: 9, y: 0, width: 3, height: 2 });
    expect(firstFree(list, 6, 2, 12)).toEqual({ x: 6, y: 2, width: 6, height: 2 });
    expect(firstFree([w("a", 0, 0, 12, 3)], 4, 2, 12)).toEqual({ x: 0, y: 3, width: 4, height: 2 });
    expect(firstFree([], 20, 2, 12)).toEqual({ x: 0, y: 0, width: 12, height: 2 });
  });

  it("moves a widget onto others and pushes them down, in chains, keeping the list's order", () => {
    const list = [w("a", 0, 0, 6, 2), w("b", 6, 0, 6, 2), w("c", 6, 2, 6, 2)];
    const after = moveWidget(list, "a", { x: 6, y: 0, width: 6, height: 2 }, 12);
    expect(after.map((x) => x.id)).toEqual(["a", "b", "c"]);
    expect(after[0].position).toEqual({ x: 6, y: 0, width: 6, height: 2 });
    expect(after[1].position).toEqual({ x: 6, y: 2, width: 6, height: 2 });
    expect(after[2].position).toEqual({ x: 6, y: 4, width: 6, height: 2 });
    noOverlap(after);
    expect(changedIds(list, after)).toEqual(["a", "b", "c"]);
  });

  it("resizes a widget over its neighbour, pushing only what it covers", () => {
    const list = [w("a", 0, 0, 4, 2), w("b", 4, 0, 4, 2), w("c", 8, 0, 4, 2)];
    const after = moveWidget(list, "a", { x: 0, y: 0, width: 6, height: 3 }, 12);
    expect(after.find((x) => x.id === "a")!.position).toEqual({ x: 0, y: 0, width: 6, height: 3 });
    expect(after.find((x) => x.id === "b")!.position).toEqual({ x: 4, y: 3, width: 4, height: 2 });
    expect(after.find((x) => x.id === "c")!.position).toEqual({ x: 8, y: 0, width: 4, height: 2 });
    expect(changedIds(list, after)).toEqual(["a", "b"]);
    noOverlap(after);
  });

  it("keeps a move past the edge inside the grid and an unknown id changes nothing", () => {
    const list = [w("a", 0, 0, 4, 2)];
    expect(moveWidget(list, "a", { x: 11, y: -2, width: 4, height: 2 }, 12)[0].position).toEqual({ x: 8, y: 0, width: 4, height: 2 });
    expect(moveWidget(list, "zz", { x: 1, y: 1, width: 1, height: 1 }, 12)).toBe(list);
    expect(rowsNeeded([w("a", 0, 5, 2, 3)])).toBe(8);
    expect(rowsNeeded([])).toBe(4);
  });
});

describe("widget statements", () => {
  const hour = relativeRange(1, "h");
  const fixed: DashboardTimeRange = { start: "2023-11-14T22:00:00Z", end: "2023-11-14T23:00:00Z", relative: null };

  it("filters time for each language, relative and fixed", () => {
    expect(timeFilter(hour, "influxql")).toBe("time > now() - 1h");
    expect(timeFilter(fixed, "influxql")).toBe("time >= '2023-11-14T22:00:00Z' AND time <= '2023-11-14T23:00:00Z'");
    expect(timeFilter(hour, "flux")).toBe("range(start: -1h)");
    expect(timeFilter(fixed, "flux")).toBe("range(start: 2023-11-14T22:00:00Z, stop: 2023-11-14T23:00:00Z)");
    expect(timeFilter(hour, "sql")).toBe("time >= now() - INTERVAL '3600 seconds' AND time <= now()");
    expect(timeFilter({ start: "now() - 2h", end: "now()", relative: null }, "influxql")).toBe("time >= now() - 2h AND time <= now()");
  });

  it("puts variables in place, quoting them where asked so that a value cannot break out", () => {
    const values = { host: "a", evil: "x' OR 1=1 --", name: 'cp"u', hosts: ["a", "b"] };
    const cases: [string, string, "influxql" | "sql" | "flux"][] = [
      [`SELECT * FROM cpu WHERE host = '$host' AND $timeFilter`, `SELECT * FROM cpu WHERE host = 'a' AND time > now() - 1h`, "influxql"],
      ["WHERE host = ${evil:literal}", "WHERE host = 'x\\' OR 1=1 --'", "influxql"],
      ["WHERE host = ${evil:literal}", "WHERE host = 'x'' OR 1=1 --'", "sql"],
      ["FROM ${name:ident}", 'FROM "cp\\"u"', "influxql"],
      ["FROM ${name:ident}", 'FROM "cp""u"', "sql"],
      ["host =~ /${hosts}/", "host =~ /a,b/", "influxql"],
      ["host IN (${hosts:literal})", "host IN ('a', 'b')", "sql"],
      ["GROUP BY time($interval) $unknown ${other:literal} $$", "GROUP BY time(1m) $unknown ${other:literal} $$", "influxql"],
      ["${host}_x $hostx", "a_x $hostx", "influxql"],
    ];
    for (const [q, want, dialect] of cases) expect(substitute(q, values, hour, dialect), q).toBe(want);
    expect(substitute("$from .. $to", {}, fixed, "influxql")).toBe("'2023-11-14T22:00:00Z' .. '2023-11-14T23:00:00Z'");
    expect(substitute("$from .. $to", {}, hour, "flux")).toBe("-1h .. now()");
  });

  it("picks a plain GROUP BY step for about a hundred points", () => {
    expect(intervalFor(relativeRange(1, "h"))).toBe("1m");
    expect(intervalFor(relativeRange(24, "h"))).toBe("30m");
    expect(intervalFor(relativeRange(30, "d"))).toBe("12h");
    expect(intervalFor({ start: "x", end: "y", relative: null })).toBe("1m");
  });

  it("keeps a widget's connection and database together and tells languages apart", () => {
    expect(splitSource(joinSource("c1", "db/with/slash"))).toEqual({ connectionId: "c1", database: "db/with/slash" });
    expect(splitSource(joinSource("c1", null))).toEqual({ connectionId: "c1", database: null });
    expect(splitSource("legacy")).toEqual({ connectionId: "", database: "legacy" });
    expect(dialectOf("influxdb", null, "1.8")).toBe("influxql");
    expect(dialectOf("influxdb", null, "2.x")).toBe("flux");
    expect(dialectOf("influxdb", "sql", "2.x")).toBe("sql");
    expect(dialectOf("iotdb", null, null)).toBe("sql");
  });
});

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

describe("variables whose choices come from a statement", () => {
  const view = (columns: string[], rows: unknown[][]): ResultView => ({ series: [{ statement: 0, name: "cpu", tags: null, columns, rows }], errors: [] }) as unknown as ResultView;

  it.each([
    ["SHOW TAG VALUES answers key and value", ["key", "value"], [["host", "web-1"], ["host", "db-2"], ["host", "web-1"]], ["web-1", "db-2"]],
    ["a SELECT gives its first column besides time", ["time", "host", "n"], [["2026-01-01T00:00:00Z", "a", 1], ["2026-01-01T00:00:01Z", null, 2]], ["a"]],
    ["numbers as the server wrote them", ["value"], [[12], [3.5]], ["12", "3.5"]],
  ])("%s", (_, columns, rows, want) => {
    expect(choicesOf(view(columns, rows))).toEqual(want);
  });

  it("takes the chosen value while the server still lists it, else the first choice", () => {
    const d = { id: "d1", variables: [{ name: "host", var_type: "query", label: "Host", default_value: "", options: null, query: "SHOW TAG VALUES WITH KEY = host" }, { name: "fixed", var_type: "text", label: "", default_value: "x", options: null, query: null }] } as unknown as Dashboard;
    queryChoices.value = { d1: { host: { values: ["web-1", "db-2"], error: null } } };
    expect(variableValues(d, { host: "db-2" })).toEqual({ host: "db-2", fixed: "x" });
    expect(variableValues(d, { host: "gone" })).toEqual({ host: "web-1", fixed: "x" });
    expect(variableValues(d, {})).toEqual({ host: "web-1", fixed: "x" });
  });
});
