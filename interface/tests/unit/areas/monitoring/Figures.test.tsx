// An answer drawn as it comes: figures, marks for estimates, reasons for what is not available.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { formatFigure, pointsOf, type Unit } from "../../../../src/areas/monitoring/model";
import type { Json } from "../../../../src/areas/monitoring/api";
import { ExactNumber, parseJson } from "../../../../src/core/json";
import { Figures } from "../../../../src/areas/monitoring/Figures";
import { setCatalogueLoader, useLanguage } from "../../../../src/stores/i18n";
import en from "../../../../locales/en-US/monitoring.json";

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
