// @vitest-environment node
// How a widget's statement gets its variables and time range.
import { describe, expect, it } from "vitest";
import { dialectOf, intervalFor, joinSource, relativeRange, splitSource, substitute, timeFilter, type DashboardTimeRange } from "../../../../src/areas/dashboards/query";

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
