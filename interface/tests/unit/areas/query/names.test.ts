// @vitest-environment node
import { describe, expect, it } from "vitest";
import { placeOf, type Dialect, type Place } from "../../../../src/areas/query/names";

// `¦` marks the cursor; the expected place lists only what the case is about.
type Case = [Dialect, string, Partial<Place> | null];

const cases: Case[] = [
  // InfluxQL
  ["InfluxQL", "SELECT * FROM c¦", { kind: "measurement", prefix: "c" }],
  ["InfluxQL", "SELECT * FROM ¦", { kind: "measurement", prefix: "" }],
  ["InfluxQL", "SELECT * FROM cpu, me¦", { kind: "measurement", prefix: "me" }],
  ["InfluxQL", 'SELECT * FROM "my db".¦', { kind: "retention_policy", database: "my db", prefix: "" }],
  ["InfluxQL", "SELECT * FROM weather.autogen.te¦", { kind: "measurement", database: "weather", retentionPolicy: "autogen", prefix: "te" }],
  ["InfluxQL", "SELECT * FROM weather..te¦", { kind: "measurement", database: "weather", retentionPolicy: null, prefix: "te" }],
  ["InfluxQL", 'SELECT * FROM "we¦', { kind: "measurement", prefix: "we", quoted: true }],
  ["InfluxQL", "SELECT us¦ FROM cpu", { kind: "column", prefix: "us", measurement: "cpu" }],
  ["InfluxQL", "SELECT mean(us¦) FROM weather.autogen.cpu", { kind: "column", prefix: "us", measurement: "cpu", database: "weather", retentionPolicy: "autogen" }],
  ["InfluxQL", "SELECT usage, id¦ FROM cpu", { kind: "column", prefix: "id" }],
  ["InfluxQL", "SELECT * FROM cpu WHERE ho¦", { kind: "tag", prefix: "ho", measurement: "cpu" }],
  ["InfluxQL", "SELECT * FROM cpu WHERE host = 'a' AND re¦", { kind: "tag", prefix: "re" }],
  ["InfluxQL", "SELECT * FROM cpu WHERE host = '¦", { kind: "tag_value", tag: "host", prefix: "", quoted: true, measurement: "cpu" }],
  ["InfluxQL", `SELECT * FROM cpu WHERE "data center" != 'eu-¦`, { kind: "tag_value", tag: "data center", prefix: "eu-" }],
  ["InfluxQL", "SELECT * FROM cpu WHERE host = ¦", null],
  ["InfluxQL", "SELECT * FROM cpu WHERE time > now() - 1¦", null],
  ["InfluxQL", "SELECT * FROM cpu WHERE note = 'a; b' AND ho¦", { kind: "tag", prefix: "ho" }],
  ["InfluxQL", "SELECT mean(usage) FROM cpu GROUP BY time(1m), ho¦", { kind: "tag", prefix: "ho", measurement: "cpu" }],
  ["InfluxQL", "SHOW MEASUREMENTS ON we¦", { kind: "database", prefix: "we" }],
  ["InfluxQL", 'SHOW TAG VALUES FROM cpu WITH KEY = "ho¦', { kind: "tag", prefix: "ho", quoted: true, measurement: "cpu" }],
  ["InfluxQL", "DROP MEASUREMENT c¦", { kind: "measurement", prefix: "c" }],
  ["InfluxQL", "SELECT * FROM cpu;\nSELECT * FROM mem WHERE ho¦", { kind: "tag", measurement: "mem" }],
  ["InfluxQL", "SELECT * FROM cpu LIMIT 1¦", null],
  ["InfluxQL", "SELECT * FROM cpu c¦", null],
  ["InfluxQL", "SELECT * FROM cpu WHERE host = 'a¦' GROUP BY host", { kind: "tag_value", prefix: "a" }],
  // SQL
  ["SQL", "SELECT * FROM c¦", { kind: "measurement", prefix: "c" }],
  ["SQL", "SELECT * FROM iox.c¦", { kind: "measurement", prefix: "c" }],
  ["SQL", "SELECT ho¦ FROM cpu", { kind: "column", prefix: "ho", measurement: "cpu" }],
  ["SQL", "SELECT * FROM cpu WHERE ho¦", { kind: "column", prefix: "ho", measurement: "cpu" }],
  ["SQL", "SELECT * FROM cpu WHERE host = 'b¦", { kind: "tag_value", tag: "host", prefix: "b" }],
  ["SQL", "SELECT host, count(*) FROM cpu GROUP BY ho¦", { kind: "column", prefix: "ho" }],
  ["SQL", "SELECT * FROM public.cpu JOIN m¦", { kind: "measurement", prefix: "m" }],
  // Flux
  ["Flux", 'from(bucket: "we¦', { kind: "database", prefix: "we", quoted: true }],
  ["Flux", 'from(bucket: "b") |> range(start: -1h) |> filter(fn: (r) => r._measurement == "c¦', { kind: "measurement", prefix: "c", database: "b" }],
  ["Flux", 'from(bucket: "b") |> filter(fn: (r) => r._measurement == "cpu" and r._field == "us¦', { kind: "field", prefix: "us", measurement: "cpu", database: "b" }],
  ["Flux", 'from(bucket: "b") |> filter(fn: (r) => r._measurement == "cpu" and r.host == "a¦', { kind: "tag_value", tag: "host", prefix: "a", measurement: "cpu" }],
  ["Flux", 'from(bucket: "b") |> filter(fn: (r) => r["host"] == "¦', { kind: "tag_value", tag: "host", prefix: "" }],
  ["Flux", 'from(bucket: "b") |> filter(fn: (r) => r._measurement == "cpu" and r.ho¦', { kind: "column", prefix: "ho", measurement: "cpu" }],
  ["Flux", 'from(bucket: "b") |> filter(fn: (r) => r["ho¦', { kind: "column", prefix: "ho", quoted: true }],
  ["Flux", 'from(bucket: "b") |> range(start: -1¦', null],
  ["Flux", 'import "strings¦', null],
  // IoTDB
  ["IoTDB", "SELECT * FROM r¦", { kind: "path", levels: [], prefix: "r" }],
  ["IoTDB", "SELECT * FROM root.¦", { kind: "path", levels: ["root"], prefix: "" }],
  ["IoTDB", "SELECT * FROM root.sg.d¦", { kind: "path", levels: ["root", "sg"], prefix: "d" }],
  ["IoTDB", "SELECT te¦ FROM root.sg.d1", { kind: "path", levels: ["root", "sg", "d1"], prefix: "te" }],
  ["IoTDB", "SELECT te¦ FROM root.sg.d1", { kind: "path", time: false }],
  // A condition's left side takes the time column beside the device's measurements; its value does not.
  ["IoTDB", "SELECT * FROM root.sg.d1 WHERE te¦", { kind: "path", levels: ["root", "sg", "d1"], prefix: "te", time: true }],
  ["IoTDB", "SELECT * FROM root.sg.d1 WHERE ti¦", { kind: "path", prefix: "ti", time: true }],
  ["IoTDB", "SELECT * FROM root.sg.d1 WHERE time > 0 AND ti¦", { kind: "path", prefix: "ti", time: true }],
  ["IoTDB", "SELECT * FROM root.sg.d1 WHERE temperature > ¦", null],
  ["IoTDB", "SHOW TIMESERIES root.sg.¦", { kind: "path", levels: ["root", "sg"] }],
  ["IoTDB", "SHOW DEVICES ¦", { kind: "path", levels: [] }],
  ["IoTDB", "SELECT * FROM root.sg.d1 LIMIT 1¦", null],
];

describe("placeOf", () => {
  it.each(cases)("%s: %s", (dialect, marked, expected) => {
    const pos = marked.indexOf("¦");
    const doc = marked.slice(0, pos) + marked.slice(pos + 1);
    const place = placeOf(dialect, doc, pos);
    if (expected === null) expect(place).toBeNull();
    else expect(place).toMatchObject(expected);
  });
});
