import { describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { Grid } from "../../../src/ui/Grid";
import { cellText, isNumber, rowsAsText, seriesCellText } from "../../../src/stores/results";
import { ExactNumber } from "../../../src/core/json";
import type { Row } from "../../../src/core/types";
import { RowTable } from "../../../src/stores/rowTable";
import { sortOrder } from "../../../src/stores/results";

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
  it("draws the first `limit` rows of an order of every held row", () => {
    const table = new RowTable(1);
    for (let n = 0; n < 120_000; n++) table.append([n]);
    const host = document.createElement("div");
    document.body.appendChild(host);
    act(() => {
      render(
        <Grid label="Results" columns={["n"]} rows={table} order={sortOrder(table, 0, "desc")} limit={10_000} sortLabel={(c) => c} cellText={cellText} rowsText={() => ""} />,
        host,
      );
    });
    expect(host.querySelector("[role=grid]")!.getAttribute("aria-rowcount")).toBe("10001");
    const first = host.querySelector(".grid-body [role=gridcell]")!;
    expect(first.textContent).toBe("119999");
    host.remove();
  });

  it("keeps only the rows in view in the document, whatever the number of rows", () => {
    // The grid reads only the rows it measures and draws, so one row a million times will do:
    // a million rows of their own cost the test most of its time, and seconds on a busy machine.
    const rows: unknown[][] = new Array(1_000_000).fill([1, 0.5, null]);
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

  it("draws kept numbers whole and right-aligned, times as times, and resizes a column from its header", () => {
    const rows = [[new ExactNumber("1700000000123456789"), new ExactNumber("9223372036854775807")]];
    const text = seriesCellText({ time: { column: 0, unit: "ns" } });
    const seen: number[][] = [];
    const host = document.createElement("div");
    document.body.appendChild(host);
    const draw = (widths: number[] | null) =>
      act(() => {
        render(
          <Grid label="R" columns={["time", "big"]} rows={rows} sortLabel={(c) => c} cellText={text} isNumber={isNumber}
            rowsText={() => ""} widths={widths} onWidths={(w) => seen.push(w)} resizeLabel={(c) => "Resize " + c} />,
          host,
        );
      });
    draw(null);
    const cells = [...host.querySelectorAll(".grid-body [role=gridcell]")];
    expect(cells.map((c) => c.textContent)).toEqual(["2023-11-14T22:13:20.123456789Z", "9223372036854775807"]);
    expect(cells[1].classList.contains("num")).toBe(true);
    const handle = host.querySelector('[role=separator][aria-label="Resize big"]') as HTMLElement;
    const before = Number(handle.getAttribute("aria-valuenow"));
    act(() => void handle.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })));
    expect(seen).toHaveLength(1);
    expect(seen[0][1]).toBe(before + 10);
    // The widths the caller keeps are the ones drawn.
    draw(seen[0]);
    expect((host.querySelectorAll(".grid-body [role=gridcell]")[1] as HTMLElement).style.width).toBe(before + 10 + "px");
  });

  it("draws exactly the rows in view while scrolling, in recycled rows in row order, and nothing of an earlier answer", () => {
    // Frames run when the test says, so that each scroll is drawn before it is read.
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    // A view ten rows high below the header (the document has no layout here).
    const tall = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(11 * 24);
    try {
      const host = document.createElement("div");
      document.body.appendChild(host);
      const draw = (rows: unknown[][]) =>
        act(() => {
          render(<Grid label="R" columns={["n", "half"]} rows={rows} sortLabel={(c) => c} cellText={cellText} rowsText={() => ""} />, host);
        });
      const many: unknown[][] = [];
      for (let i = 0; i < 5000; i++) many.push([i, i / 2]);
      draw(many);
      const scroller = host.querySelector(".grid-scroll") as HTMLDivElement;
      // The document has no layout here: the scroll position is whatever was set.
      let position = 0;
      Object.defineProperty(scroller, "scrollTop", { get: () => position, set: (v: number) => void (position = v), configurable: true });
      const elements = () => new Set(host.querySelectorAll(".grid-body [role=row]"));
      const drawn = () =>
        [...host.querySelectorAll(".grid-body [role=row]")]
          .map((r) => ({ index: Number(r.getAttribute("aria-rowindex")), cells: [...r.querySelectorAll("[role=gridcell]")].map((c) => c.textContent) }));
      // Small steps (one row, a few rows), a jump, a step back, a jump and the very end.
      const seen = elements();
      let most = seen.size;
      for (const top of [24, 96, 4800, 4776, 60000, 24 * 4990]) {
        act(() => {
          scroller.scrollTop = top;
          scroller.dispatchEvent(new Event("scroll"));
          for (const cb of frames.splice(0)) cb(0);
        });
        const rows = drawn();
        expect(rows.length).toBeGreaterThan(0);
        const lo = rows[0].index - 2;
        // One row element per row, contiguous and in the document in row order, each showing
        // its own row.
        rows.forEach((r, k) => {
          expect(r.index - 2).toBe(lo + k);
          expect(r.cells).toEqual([String(r.index - 2), String((r.index - 2) / 2)]);
        });
        expect(lo).toBeLessThanOrEqual(top / 24);
        expect(rows.at(-1)!.index - 2).toBeGreaterThanOrEqual(Math.min(4999, top / 24));
        for (const el of elements()) seen.add(el);
        most = Math.max(most, rows.length);
      }
      // The row elements are reused, not made again for every scroll: no more were ever made
      // than the rows a view holds at once (and two spare).
      expect(seen.size).toBeLessThanOrEqual(most + 2);
      // A new, shorter answer shows only its own rows, from the top.
      draw([[7, 0.25]]);
      expect(drawn()).toEqual([{ index: 2, cells: ["7", "0.25"] }]);
    } finally {
      tall.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});
