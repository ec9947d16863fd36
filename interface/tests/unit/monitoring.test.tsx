// How monitoring shows figures: what the core lists as unavailable reads "not available" with
// its reason and never 0, a listed figure that a record does hold is shown, estimates say so,
// units, the data sources that count as open, and slow runs reported to the core.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { formatFigure, frameOf, isEstimate, pointsOf, unavailableEntry, unitOf, type Unit } from "../../src/areas/monitoring/model";
import type { Json } from "../../src/areas/monitoring/api";
import { ExactNumber, parseJson } from "../../src/core/json";
import { Figures } from "../../src/areas/monitoring/Figures";
import { openSources, reportSlowRuns } from "../../src/areas/monitoring/state";
import { setCatalogueLoader, useLanguage } from "../../src/stores/i18n";
import { lastRun, openQueryTab, tabs, activeTabId } from "../../src/stores/tabs";
import { callsOf, fakeCore } from "./fake_core";
import en from "../../locales/en-US/monitoring.json";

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

describe("a drawn answer", () => {
  let host: HTMLElement;
  beforeEach(async () => {
    setCatalogueLoader(async (url) => (url.endsWith("/monitoring.json") ? en : {}));
    await useLanguage("en-US");
    host = document.createElement("div");
    document.body.appendChild(host);
  });
  afterEach(() => {
    render(null, host);
    host.remove();
  });

  const text = (label: string) => {
    for (const f of host.querySelectorAll(".figure")) if (f.querySelector("dt")?.textContent === label) return f.querySelector("dd")!.textContent;
    return null;
  };

  it("shows unmeasured figures as not available with the reason, never 0, and estimates as estimates", () => {
    render(
      <Figures
        value={{
          databases: [{ name: "database_c1", size: null, seriesCount: 12, pointCount: null, unavailable: ["size", "pointCount"] }],
          totalSize: null,
          recommendations: [{ description: "x", estimatedSavings: 1048576 }],
          memory: [{ usage: 40, available: null }, { usage: 41, available: 1024 }],
          unavailable: ["totalSize", "memory.available"],
        }}
        label="Storage"
      />,
      host,
    );
    expect(text("Total size")).toBe("not available no connection's size is known");
    const rows = [...host.querySelectorAll("table")].map((t) => [...t.querySelectorAll("tbody tr")].map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent)));
    expect(rows[0]).toEqual([["database_c1", "not available the server keeps no shard statistics in “_internal” (InfluxDB 1.x with monitoring only)", "12 estimate", "not available no server counts its points without reading them all"]]);
    expect(rows[1]).toEqual([["x", "1.00 MiB estimate"]]);
    // The series names memory.available as unknown; the latest reading holds it.
    expect(rows[2]).toEqual([["40 %", "not available only the latest reading holds it"], ["41 %", "1.00 KiB"]]);
    expect(host.textContent).not.toMatch(/\b0 B\b/);
  });

  it("keeps every digit of a server's counts, in lists, tables and nested records", () => {
    const big = parseJson('{"pointCount":9007199254740993,"databases":[{"name":"d","seriesCount":9223372036854775807,"pointCount":12345678901234,"disk":{"readBytes":1536}}],"rows":[[9007199254740993]]}') as Json;
    render(<Figures value={big} label="Storage" />, host);
    expect(text("Points")).toBe("9,007,199,254,740,993");
    const cells = [...host.querySelectorAll("table tbody td")].map((c) => c.textContent);
    expect(cells.slice(0, 3)).toEqual(["d", "9,223,372,036,854,775,807 estimate", "12,345,678,901,234"]);
    expect(host.textContent).toContain("1.50 KiB");
    expect(host.textContent).toContain("[9007199254740993]");
    expect(host.textContent).not.toContain("text");
    const cases: [Json, string, string][] = [
      [new ExactNumber("-9223372036854775808"), "plain", "-9,223,372,036,854,775,808"],
      [new ExactNumber("9007199254740993"), "bytes", "8192 TiB"],
      [123456789012, "plain", "123,456,789,012"],
      [2.71828, "plain", "2.718"],
    ];
    for (const [v, unit, want] of cases) expect(formatFigure(v, unit as Unit, "en-US"), String(v)).toBe(want);
    expect(pointsOf([{ timestamp: "2024-01-01T00:00:00Z", usage: new ExactNumber("9007199254740993") }], "usage").values).toEqual([9007199254740992]);
  });
});

describe("open data sources", () => {
  it("are the connected connections' own, tab and tree databases, each once", () => {
    const conns = [
      { id: "a", database: "db1", dbType: "influxdb" },
      { id: "b", database: null, dbType: "influxdb" },
      { id: "s", database: null, dbType: "object-storage" },
      { id: "off", database: "x", dbType: "influxdb" },
    ];
    const got = openSources(
      conns,
      (id) => id !== "off",
      [
        { connectionId: "a", database: "db1" },
        { connectionId: "b", database: null },
        { connectionId: "off", database: "x" },
      ],
      (id) => (id === "a" ? ["_internal", "db2", "db1"] : []),
    );
    expect(got.map((s) => `${s.connectionId}/${s.database}`)).toEqual(["a/db1", "a/_internal", "a/db2", "b/default"]);
  });

  it("report a query tab's slow runs to the core, and only those", async () => {
    const core = fakeCore({ record_query_performance: () => null, save_tab_to_workspace: () => "t", set_active_workspace_tab: () => null });
    tabs.value = [];
    activeTabId.value = null;
    const tab = openQueryTab({ title: "q", connectionId: "c1", database: "e2e" });
    tab.lastQuery.value = "SELECT 1";
    reportSlowRuns();
    lastRun.value = { rows: 3, ms: 120, at: new Date(), ok: true };
    lastRun.value = { rows: 6, ms: 6200.4, at: new Date(), ok: true };
    await new Promise((r) => setTimeout(r, 10));
    expect(callsOf(core, "record_query_performance")).toEqual([{ query: "SELECT 1", database: "e2e", connectionId: "c1", executionTime: 6200, rowsReturned: 6, success: true }]);
  });
});
