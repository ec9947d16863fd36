// @vitest-environment node
// Where widgets go on the grid when one is added, moved or resized.
import { describe, expect, it } from "vitest";
import { changedIds, clampRect, firstFree, moveWidget, overlaps, rowsNeeded, type Placed } from "../../../../src/areas/dashboards/layout";

const w = (id: string, x: number, y: number, width: number, height: number): Placed => ({ id, position: { x, y, width, height } });

const noOverlap = (list: Placed[]) => {
  for (const a of list) for (const b of list) if (a !== b) expect(overlaps(a.position, b.position), `${a.id} over ${b.id}`).toBe(false);
};

describe("grid placement", () => {
  it("fits a rectangle into the columns", () => {
    const cases: [Parameters<typeof clampRect>[0], number, ReturnType<typeof clampRect>][] = [
      [{ x: 10, y: 0, width: 4, height: 2 }, 12, { x: 8, y: 0, width: 4, height: 2 }],
      [{ x: -3, y: -1, width: 0, height: 0 }, 12, { x: 0, y: 0, width: 1, height: 1 }],
      [{ x: 2, y: 1, width: 20, height: 3 }, 12, { x: 0, y: 1, width: 12, height: 3 }],
      [{ x: 1.6, y: 2.4, width: 2.5, height: 99 }, 6, { x: 2, y: 2, width: 3, height: 24 }],
      [{ x: NaN, y: 3, width: 2, height: 2 }, 0, { x: 0, y: 3, width: 1, height: 2 }],
    ];
    for (const [r, cols, want] of cases) expect(clampRect(r, cols)).toEqual(want);
  });

  it("puts a new widget in the first gap, else below everything", () => {
    const list = [w("a", 0, 0, 6, 4), w("b", 6, 0, 3, 2)];
    expect(firstFree(list, 3, 2, 12)).toEqual({ x: 9, y: 0, width: 3, height: 2 });
    expect(firstFree(list, 6, 2, 12)).toEqual({ x: 6, y: 2, width: 6, height: 2 });
    expect(firstFree([w("a", 0, 0, 12, 3)], 4, 2, 12)).toEqual({ x: 0, y: 3, width: 4, height: 2 });
    expect(firstFree([], 20, 2, 12)).toEqual({ x: 0, y: 0, width: 12, height: 2 });
  });

  it("moves a widget onto others and pushes them down, in chains, keeping the list's order", () => {
    const list = [w("a", 0, 0, 6, 2), w("b", 6, 0, 6, 2), w("c", 6, 2, 6, 2)];
    const after = moveWidget(list, "a", { x: 6, y: 0, width: 6, height: 2 }, 12);
    expect(after.map((x) => x.id)).toEqual(["a", "b", "c"]);
    expect(after[0].position).toEqual({ x: 6, y: 0, width: 6, height: 2 });
    expect(after[1].position).toEqual({ x: 6, y: 2, width: 6, height: 2 });
    expect(after[2].position).toEqual({ x: 6, y: 4, width: 6, height: 2 });
    noOverlap(after);
    expect(changedIds(list, after)).toEqual(["a", "b", "c"]);
  });

  it("resizes a widget over its neighbour, pushing only what it covers", () => {
    const list = [w("a", 0, 0, 4, 2), w("b", 4, 0, 4, 2), w("c", 8, 0, 4, 2)];
    const after = moveWidget(list, "a", { x: 0, y: 0, width: 6, height: 3 }, 12);
    expect(after.find((x) => x.id === "a")!.position).toEqual({ x: 0, y: 0, width: 6, height: 3 });
    expect(after.find((x) => x.id === "b")!.position).toEqual({ x: 4, y: 3, width: 4, height: 2 });
    expect(after.find((x) => x.id === "c")!.position).toEqual({ x: 8, y: 0, width: 4, height: 2 });
    expect(changedIds(list, after)).toEqual(["a", "b"]);
    noOverlap(after);
  });

  it("keeps a move past the edge inside the grid and an unknown id changes nothing", () => {
    const list = [w("a", 0, 0, 4, 2)];
    expect(moveWidget(list, "a", { x: 11, y: -2, width: 4, height: 2 }, 12)[0].position).toEqual({ x: 8, y: 0, width: 4, height: 2 });
    expect(moveWidget(list, "zz", { x: 1, y: 1, width: 1, height: 1 }, 12)).toBe(list);
    expect(rowsNeeded([w("a", 0, 5, 2, 3)])).toBe(8);
    expect(rowsNeeded([])).toBe(4);
  });
});
