// @vitest-environment node
// How monitoring shows figures: what the core lists as unavailable reads "not available" with
// its reason and never 0, a listed figure that a record does hold is shown, estimates say so,
// and units.
import { describe, expect, it } from "vitest";
import { formatFigure, frameOf, isEstimate, pointsOf, unavailableEntry, unitOf, wordKey } from "../../../../src/areas/monitoring/model";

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

  it("show an instant the core writes in RFC 3339 in the page's locale, under any key", () => {
    const at = "2026-12-17T12:00:23.762743180+00:00";
    for (const lang of ["en-US", "zh-CN"]) {
      const shown = formatFigure(at, "plain", lang);
      expect(shown).not.toContain("T12");
      expect(shown).toContain("23.762");
      expect(shown).toContain("2026");
    }
    // a server's text that only starts like a date stays as it came
    expect(formatFigure("2026-12-17 build 7", "plain", "en-US")).toBe("2026-12-17 build 7");
  });

  it("name the core's words for a state, a level or a kind by a catalogue key, and a server's names by none", () => {
    expect(wordKey(["connection_health", "status"], "healthy")).toBe("monitoring.word.healthy");
    expect(wordKey(["bottlenecks", "severity"], "high")).toBe("monitoring.word.high");
    expect(wordKey(["bottlenecks", "type"], "cpu")).toBe("monitoring.word.cpu");
    expect(wordKey(["locks", "table"], "system_resources")).toBe("monitoring.word.system_resources");
    // a measurement's table elsewhere is the server's
    expect(wordKey(["measurements", "table"], "system")).toBeNull();
    // a database called "system", a sentence, a number: as they are
    expect(wordKey(["databases", "name"], "system")).toBeNull();
    expect(wordKey(["bottlenecks", "type"], "CPU使用率过高")).toBeNull();
    expect(wordKey(["status"], 3)).toBeNull();
  });

  it("give chart points in time order with gaps kept", () => {
    const p = pointsOf([{ timestamp: "2024-01-01T00:01:00Z", usage: 2 }, { timestamp: "2024-01-01T00:00:00Z", usage: null }, { timestamp: "bad", usage: 1 }], "usage");
    expect([...p.times]).toEqual([1704067200, 1704067260]);
    expect(p.values).toEqual([null, 2]);
  });
});
