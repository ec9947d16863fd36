// The results area: a sort chosen on one answer and the next answer of the same tab.
import { describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { Results } from "../../../../src/areas/query/Results";
import type { ResultView } from "../../../../src/stores/results";

vi.hoisted(() => {
  // the chart and the settings store ask for media queries when they load
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

const answer = (columns: string[], rows: unknown[][]): ResultView => ({
  series: [{ statement: 0, name: "m", tags: null, columns, rows: rows as ResultView["series"][number]["rows"], time: null }],
  errors: [],
  rowCount: rows.length,
  executionTime: 1,
  elapsed: 1,
  sqlType: "SELECT",
  statements: 1,
  messages: [],
});

const sorted = (host: HTMLElement) =>
  [...host.querySelectorAll("[role=columnheader]")].filter((h) => h.getAttribute("aria-sort") !== "none").map((h) => h.textContent + " " + h.getAttribute("aria-sort"));

describe("a sort and the next answer", () => {
  it("follows a column of the same name wherever it stands, and none when the answer has no such column", () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const show = (r: ResultView) => act(() => render(<Results result={r} tabId="t" />, host));
    show(answer(["host", "n"], [["a", 2], ["b", 1]]));
    act(() => (host.querySelectorAll<HTMLButtonElement>("[role=columnheader] button.sort")[1]).click());
    act(() => (host.querySelectorAll<HTMLButtonElement>("[role=columnheader] button.sort")[1]).click());
    expect(sorted(host)).toEqual(["n▼ descending"]);

    show(answer(["n", "region", "host"], [[1, "x", "a"], [3, "y", "b"]]));
    expect(sorted(host)).toEqual(["n▼ descending"]);
    expect(host.querySelector(".grid-body [role=gridcell]")!.textContent).toBe("3");

    show(answer(["time", "value"], [["2024-01-01T00:00:00Z", 1]]));
    expect(sorted(host)).toEqual([]);
    host.remove();
  });
});
