// @vitest-environment node
// The language a connection's statements are written in.
import { describe, expect, it } from "vitest";
import { languageOf } from "../../../../src/areas/query/queryLanguage";

describe("languageOf", () => {
  it.each([
    ["IoTDB, whatever it was saved with", "iotdb", "InfluxQL", null, "SQL"],
    ["1.x by default", "influxdb", null, "1.x", "InfluxQL"],
    ["2.x as chosen", "influxdb", "flux", "2.x", "Flux"],
    ["3.x by default", "influxdb", null, "3.x", "SQL"],
  ])("%s", (_, dbType, saved, version, want) => expect(languageOf(dbType, saved, version)).toBe(want));
});
