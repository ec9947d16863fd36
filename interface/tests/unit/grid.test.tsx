import { describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { Grid } from "../../src/ui/Grid";
import { cellText, rowsAsText } from "../../src/stores/results";
import type { Row } from "../../src/core/types";

function mount(rows: unknown[][], columns = ["time", "v", "s"]) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  act(() => {
    render(
      <Grid label="Results" columns={columns} rows={rows} sortLabel={(c) => "Sort by " + c} cellText={cellText} rowsText={(idx) => rowsAsText(columns, idx.map((i) => rows[i] as Row))} />,
      host,
    );
  });
  return host;
}

describe("grid", () => {
  it("keeps only the rows in view in the document, whatever the number of rows", () => {
    const rows: unknown[][] = [];
    for (let i = 0; i < 1_000_000; i++) rows.push([i, i * 0.5, null]);
    const host = mount(rows);
    const grid = host.querySelector("[role=grid]")!;
    expect(grid.getAttribute("aria-label")).toBe("Results");
    expect(grid.getAttribute("aria-rowcount")).toBe("1000001");
    const drawn = host.querySelectorAll(".grid-body [role=row]");
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.length).toBeLessThan(100);
    // The body is never taller than an element may be, also for a million rows.
    expect(parseInt((host.querySelector(".grid-body") as HTMLElement).style.height)).toBeLessThanOrEqual(8_000_000);
  });

  it("shows null as null, aligns numbers right and names its columns as sort buttons", () => {
    const host = mount([[1, 2.5, null], [3, 4, "x"]]);
    const cells = [...host.querySelectorAll(".grid-body [role=gridcell]")];
    expect(cells.map((c) => c.textContent)).toEqual(["1", "2.5", "null", "3", "4", "x"]);
    expect(cells[1].classList.contains("num")).toBe(true);
    expect(cells[2].classList.contains("null")).toBe(true);
    expect(cells[5].classList.contains("num")).toBe(false);
    expect([...host.querySelectorAll("[role=columnheader] button")].map((b) => b.getAttribute("aria-label"))).toEqual(["Sort by time", "Sort by v", "Sort by s"]);
  });
});
