// @vitest-environment node
// The administration forms' numbers and paths, and the server records they show.
import { describe, expect, it } from "vitest";
import { deviceBelow, deviceDatabase, insertPairs, resultRecords, retentionSeconds, retentionText, seriesPath } from "../../../../src/areas/admin/model";

describe("administration forms", () => {
  it.each([
    ["", "days", null],
    ["0", "hours", null],
    ["2", "days", 172800],
    ["1.5", "hours", 5400],
    ["-1", "days", undefined],
    ["soon", "days", undefined],
  ])("turn a retention of %s %s into seconds", (amount, unit, seconds) => {
    expect(retentionSeconds(amount, unit)).toBe(seconds);
  });

  it("write a retention as days, hours, minutes and seconds, and none as forever", () => {
    expect([retentionText(172800, "∞"), retentionText(93784, "∞"), retentionText(null, "∞"), retentionText(0, "∞")]).toEqual(["2d", "1d 2h 3m 4s", "∞", "∞"]);
  });

  it("build an insert's measurements and values and a timeseries path", () => {
    expect(insertPairs("s1=1.5, s2 = true,s3=a=b")).toEqual({ measurements: ["s1", "s2", "s3"], values: ["1.5", "true", "a=b"] });
    expect(insertPairs("=1")).toBeNull();
    expect(insertPairs(" ")).toBeNull();
    expect([seriesPath("root.sg.d1", "s1"), seriesPath("root.sg.d1", "root.sg.d1.s1")]).toEqual(["root.sg.d1.s1", "root.sg.d1.s1"]);
  });
});

describe("schema answers", () => {
  it("rows of every series of the first statement by column name", () => {
    const r = { results: [{ series: [{ columns: ["fieldKey", "fieldType"], values: [["usage", "float"], ["n", "integer"]] }, { columns: ["fieldKey", "fieldType"], values: [["up"]] }] }] };
    expect(resultRecords(r)).toEqual([
      { fieldKey: "usage", fieldType: "float" },
      { fieldKey: "n", fieldType: "integer" },
      { fieldKey: "up", fieldType: null },
    ]);
    expect(resultRecords({ results: [] })).toEqual([]);
    expect(resultRecords({ results: [{ series: null }] })).toEqual([]);
  });
  it("an IoTDB device's database", () => {
    expect(deviceDatabase("root.sg.d1", "root.sg")).toBe("root.sg");
    expect(deviceDatabase("root.sg.d1", null)).toBe("root.sg");
    expect(deviceDatabase("root", null)).toBe("root");
    expect(deviceBelow("root.sg", "root.sg.d1.x")).toBe("d1.x");
    expect(deviceBelow("root.sg", "root.sgx.d1")).toBe("root.sgx.d1");
  });
});
