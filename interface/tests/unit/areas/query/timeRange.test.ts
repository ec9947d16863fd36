// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { TimeRangeError, applyTimeRange, rfc3339, statementLanguage, utcFieldText, type TimeRange } from "../../../../src/areas/query/timeRange";

const hour: TimeRange = { kind: "quick", last: "1h" };

const day: TimeRange = { kind: "custom", from: "2026-03-01T00:00:00Z", to: "2026-03-02T12:30:00Z" };

const Q = "time >= now() - 1h AND time <= now()";

describe("a time range in InfluxQL", () => {
  const cases: [string, string, string][] = [
    ["no WHERE: one is added", "SELECT * FROM cpu", `SELECT * FROM cpu WHERE ${Q}`],
    ["an existing WHERE is extended", `SELECT usage FROM cpu WHERE host = 'a'`, `SELECT usage FROM cpu WHERE host = 'a' AND ${Q}`],
    ["OR is kept together", `SELECT * FROM cpu WHERE a = 1 OR b = 2 LIMIT 5`, `SELECT * FROM cpu WHERE (a = 1 OR b = 2) AND ${Q} LIMIT 5`],
    ["before GROUP BY and fill", `SELECT mean(v) FROM cpu GROUP BY time(1m) fill(null)`, `SELECT mean(v) FROM cpu WHERE ${Q} GROUP BY time(1m) fill(null)`],
    [
      "WHERE before GROUP BY, ORDER BY, LIMIT",
      `select mean(v) from "db"."rp"."cpu" where host='x' group by host order by time desc limit 10`,
      `select mean(v) from "db"."rp"."cpu" where host='x' AND ${Q} group by host order by time desc limit 10`,
    ],
    [
      "where inside strings, identifiers and comments is not a clause",
      `SELECT "where" FROM "where" -- where\n WHERE t = 'x where y' /* group by */ LIMIT 1`,
      `SELECT "where" FROM "where" -- where\n WHERE t = 'x where y' AND ${Q} /* group by */ LIMIT 1`,
    ],
    [
      "an escaped quote does not end the string",
      `SELECT * FROM cpu WHERE t = 'it\\'s where' SLIMIT 2`,
      `SELECT * FROM cpu WHERE t = 'it\\'s where' AND ${Q} SLIMIT 2`,
    ],
    ["a regular expression holding where", `SELECT * FROM /where|limit/ WHERE h =~ /where/`, `SELECT * FROM /where|limit/ WHERE h =~ /where/ AND ${Q}`],
    [
      "a trailing comment stays after the condition",
      "SELECT * FROM cpu -- last hour\n",
      `SELECT * FROM cpu WHERE ${Q} -- last hour\n`,
    ],
    [
      "a subquery's own WHERE is left alone",
      `SELECT max(m) FROM (SELECT mean(v) AS m FROM cpu WHERE h = 'a' GROUP BY time(1m)) GROUP BY time(5m)`,
      `SELECT max(m) FROM (SELECT mean(v) AS m FROM cpu WHERE h = 'a' GROUP BY time(1m)) WHERE ${Q} GROUP BY time(5m)`,
    ],
    [
      "each SELECT of several statements; others untouched",
      `SHOW MEASUREMENTS; SELECT * FROM a; DELETE FROM b WHERE x = 1; SELECT * FROM c LIMIT 1`,
      `SHOW MEASUREMENTS; SELECT * FROM a WHERE ${Q}; DELETE FROM b WHERE x = 1; SELECT * FROM c WHERE ${Q} LIMIT 1`,
    ],
    ["a SELECT without FROM", "SELECT 1", "SELECT 1"],
    ["an empty WHERE gets the range", "SELECT * FROM cpu WHERE LIMIT 3", `SELECT * FROM cpu WHERE ${Q} LIMIT 3`],
  ];
  it.each(cases)("%s", (_, text, want) => expect(applyTimeRange(text, "InfluxQL", hour)).toBe(want));

  it("writes a custom range as quoted RFC 3339 times, every quick range as a duration", () => {
    expect(applyTimeRange("SELECT * FROM cpu", "InfluxQL", day)).toBe(
      "SELECT * FROM cpu WHERE time >= '2026-03-01T00:00:00Z' AND time <= '2026-03-02T12:30:00Z'",
    );
    for (const last of ["5m", "15m", "1h", "6h", "24h", "7d", "30d"] as const)
      expect(applyTimeRange("SELECT * FROM cpu", "InfluxQL", { kind: "quick", last })).toBe(`SELECT * FROM cpu WHERE time >= now() - ${last} AND time <= now()`);
  });
});

describe("a time range in SQL", () => {
  const cases: [string, string, TimeRange, string][] = [
    ["no WHERE", "SELECT * FROM cpu", { kind: "quick", last: "7d" }, "SELECT * FROM cpu WHERE time BETWEEN now() - INTERVAL '7 days' AND now()"],
    [
      "a WHERE with a doubled quote, then ORDER BY",
      "SELECT * FROM cpu WHERE host = 'it''s where' ORDER BY time",
      { kind: "quick", last: "15m" },
      "SELECT * FROM cpu WHERE host = 'it''s where' AND time BETWEEN now() - INTERVAL '15 minutes' AND now() ORDER BY time",
    ],
    [
      "a backslash is no escape in SQL",
      "SELECT * FROM cpu WHERE p = 'C:\\' LIMIT 2",
      hour,
      "SELECT * FROM cpu WHERE p = 'C:\\' AND time BETWEEN now() - INTERVAL '1 hour' AND now() LIMIT 2",
    ],
    [
      "a function's FROM inside parentheses is not the statement's",
      "SELECT extract(year FROM time) AS y FROM cpu GROUP BY y HAVING count(*) > 1",
      day,
      "SELECT extract(year FROM time) AS y FROM cpu WHERE time BETWEEN TIMESTAMP '2026-03-01T00:00:00Z' AND TIMESTAMP '2026-03-02T12:30:00Z' GROUP BY y HAVING count(*) > 1",
    ],
  ];
  it.each(cases)("%s", (_, text, range, want) => expect(applyTimeRange(text, "SQL", range)).toBe(want));
});

describe("a time range in Flux", () => {
  const cases: [string, string, TimeRange, string][] = [
    [
      "an existing range() is replaced",
      `from(bucket: "b")\n  |> range(start: -30d)\n  |> filter(fn: (r) => r._measurement == "cpu")`,
      hour,
      `from(bucket: "b")\n  |> range(start: -1h, stop: now())\n  |> filter(fn: (r) => r._measurement == "cpu")`,
    ],
    [
      "a range() is added after from()",
      `from(bucket: "range(x)") // from(bucket: "c")\n  |> filter(fn: (r) => true)`,
      day,
      `from(bucket: "range(x)")\n  |> range(start: 2026-03-01T00:00:00Z, stop: 2026-03-02T12:30:00Z) // from(bucket: "c")\n  |> filter(fn: (r) => true)`,
    ],
    [
      "each from() of a join; a package's from() is not the bucket's",
      `a = from(bucket: "a") |> range(start: -1d)\nb = from(bucket: "b")\nc = sql.from(driverName: "x", query: "q")`,
      { kind: "quick", last: "6h" },
      `a = from(bucket: "a") |> range(start: -6h, stop: now())\nb = from(bucket: "b")\n  |> range(start: -6h, stop: now())\nc = sql.from(driverName: "x", query: "q")`,
    ],
  ];
  it.each(cases)("%s", (_, text, range, want) => expect(applyTimeRange(text, "Flux", range)).toBe(want));
});

describe("a time range in IoTDB", () => {
  const cases: [string, string, TimeRange, string][] = [
    ["no WHERE: one is added", "SELECT * FROM root.sg.d1", hour, `SELECT * FROM root.sg.d1 WHERE ${Q}`],
    ["before ALIGN BY DEVICE", "SELECT s1 FROM root.sg.* WHERE s1 > 1 ALIGN BY DEVICE", hour, `SELECT s1 FROM root.sg.* WHERE s1 > 1 AND ${Q} ALIGN BY DEVICE`],
    ["a typed range as IoTDB's dates", "select s1 from root.sg.d1 limit 5", day, "select s1 from root.sg.d1 WHERE time >= 2026-03-01T00:00:00.000+00:00 AND time <= 2026-03-02T12:30:00.000+00:00 limit 5"],
  ];
  // A connection's kind names the language of its statements.
  it.each(cases)("%s", (_, text, range, want) => expect(applyTimeRange(text, "iotdb", range)).toBe(want));
});

describe("what a range cannot change", () => {
  it("leaves the text alone without a range or for another language", () => {
    expect(applyTimeRange("SELECT * FROM cpu", "InfluxQL", null)).toBe("SELECT * FROM cpu");
    expect(applyTimeRange("LIST objects", "object-storage", hour)).toBe("LIST objects");
  });

  it("writes only the parsed instant of a typed time, and refuses a bad or reversed one", () => {
    expect(rfc3339("2026-03-01T08:00:00+08:00")).toBe("2026-03-01T00:00:00Z");
    expect(() => applyTimeRange("SELECT * FROM cpu", "InfluxQL", { kind: "custom", from: "2026-03-01' OR 1=1 --", to: "2026-03-02" })).toThrow(TimeRangeError);
    expect(() => applyTimeRange("SELECT * FROM cpu", "SQL", { kind: "custom", from: "2026-03-02T00:00:00Z", to: "2026-03-01T00:00:00Z" })).toThrow(
      expect.objectContaining({ reason: "endBeforeStart" }),
    );
  });
});

describe("a custom range typed on a computer in New York", () => {
  const zone = process.env.TZ;
  beforeAll(() => void (process.env.TZ = "America/New_York"));
  afterAll(() => void (zone === undefined ? delete process.env.TZ : (process.env.TZ = zone)));

  it("reads the fields in UTC, the zone the grid shows, and shows an instant there", () => {
    expect(new Date(Date.UTC(2023, 10, 14, 22)).getHours()).toBe(17);
    const custom: TimeRange = { kind: "custom", from: "2023-11-14T22:13:20", to: "2023-11-14T23:00" };
    expect(applyTimeRange("SELECT * FROM cpu", "InfluxQL", custom)).toBe(
      "SELECT * FROM cpu WHERE time >= '2023-11-14T22:13:20Z' AND time <= '2023-11-14T23:00:00Z'",
    );
    expect(rfc3339("2023-07-01T12:00:00.250")).toBe("2023-07-01T12:00:00.250Z");
    expect(utcFieldText(1_700_000_000_000)).toBe("2023-11-14T22:13:20");
    expect(rfc3339(utcFieldText(1_700_000_000_000))).toBe(new Date(1_700_000_000_000).toISOString().replace(".000Z", "Z"));
  });
});

describe("the language a range is written in", () => {
  const cases: [string, string, string][] = [
    ["  from(bucket: \"b\") |> range(start: -1h)", "InfluxQL", "Flux"],
    ["SELECT * FROM cpu", "InfluxQL", "InfluxQL"],
    ["select * from cpu where time > now() - 1h", "SQL", "SQL"],
    ["SELECT mean(v) FROM cpu GROUP BY time(1m) fill(null)", "SQL", "InfluxQL"],
    ["SHOW DATABASES", "Flux", "InfluxQL"],
    ["SELECT * FROM root.sg", "IoTDB", "IoTDB"],
  ];
  it.each(cases)("%s on a %s connection runs as %s", (text, connection, want) => expect(statementLanguage(text, connection)).toBe(want));
});
