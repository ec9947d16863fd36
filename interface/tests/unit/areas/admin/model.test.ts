// The administration forms' numbers and paths, and the server records they show.
import { describe, expect, it } from "vitest";
import { insertPairs, retentionSeconds, retentionText, seriesPath } from "../../../../src/areas/admin/model";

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
