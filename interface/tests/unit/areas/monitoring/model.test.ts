// @vitest-environment node
// How monitoring shows figures: what the core lists as unavailable reads "not available" with
// its reason and never 0, a listed figure that a record does hold is shown, estimates say so,
// and units.
import { describe, expect, it } from "vitest";
import { formatFigure, frameOf, isEstimate, pointsOf, unavailableEntry, unitOf } from "../../../../src/areas/monitoring/model";

describe("unavailable figures", () => {
  it("are found through the record that lists them, relative to it, covering what lies below", () => {
    const answer = {
      query_performance: { total_queries: null },
      connection_health: [{ cpu_usage: null, unavailable: ["cpu_usage", "uptime"] }],
      disk: [{ readIops: null }],
      unavailable: ["query_performance.total_queries", "disk"],
    };
    const root = frameOf(answer, [])!;
    const health = frameOf(answer.connection_health[0], ["connection_health"])!;
    const cases: [string[], string | null][] = [
      [["query_performance", "total_queries"], "query_performance.total_queries"],
      [["query_performance", "peak_qps"], null],
      [["disk", "readIops"], "disk"],
      [["diskIo", "readBytes"], null],
      [["connection_health", "cpu_usage"], "cpu_usage"],
      [["connection_health", "status"], null],
      [["cpu_usage"], null],
    ];
    for (const [path, want] of cases) expect(unavailableEntry([root, health], path), path.join(".")).toBe(want);
    expect(frameOf({ a: 1 }, [])).toBeNull();
  });

  it("name their units and estimates", () => {
    expect(unitOf(["storage_analysis", "totalSize"])).toBe("bytes");
    expect(unitOf(["report", "metrics", "cpu"])).toBe("percent");
    expect(unitOf(["query_performance", "error_rate"])).toBe("fraction");
    expect(unitOf(["health", "uptime"])).toBe("seconds");
    expect(unitOf(["x", "timestamp"])).toBe("time");
    expect(unitOf(["x", "cores"])).toBe("plain");
    expect(formatFigure(0.015, "fraction", "en-US")).toBe("1.5 %");
    expect(formatFigure(1536, "bytes", "en-US")).toBe("1.50 KiB");
    expect(formatFigure(6200, "ms", "en-US")).toBe("6,200 ms");
    expect(isEstimate(["recommendations", "estimatedSavings"])).toBe(true);
    expect(isEstimate(["databases", "seriesCount"])).toBe(true);
    expect(isEstimate(["metrics", "network"])).toBe(true);
    expect(isEstimate(["system_resources", "network"])).toBe(false);
    expect(isEstimate(["databases", "measurementCount"])).toBe(false);
  });

  it("give chart points in time order with gaps kept", () => {
    const p = pointsOf([{ timestamp: "2024-01-01T00:01:00Z", usage: 2 }, { timestamp: "2024-01-01T00:00:00Z", usage: null }, { timestamp: "bad", usage: 1 }], "usage");
    expect([...p.times]).toEqual([1704067200, 1704067260]);
    expect(p.values).toEqual([null, 2]);
  });
});
