// The grid's keys: where each one moves the active cell, what it selects and what it copies.
import { describe, expect, it } from "vitest";
import { keyMove, type KeyPlace } from "../../../../src/ui/grid/keys";

const at = (over: Partial<KeyPlace> = {}): KeyPlace => ({ active: { row: 5, col: 1 }, anchor: null, count: 10, columns: 3, page: 4, ...over });
const key = (k: string, mods: { ctrlKey?: boolean; shiftKey?: boolean; metaKey?: boolean } = {}) => new KeyboardEvent("keydown", { key: k, ...mods });

describe("grid keys", () => {
  it.each([
    ["ArrowDown", {}, at(), { row: 6, col: 1 }, null],
    ["ArrowUp", {}, at({ active: { row: 0, col: 1 } }), { row: 0, col: 1 }, null],
    ["ArrowRight", {}, at({ active: { row: 5, col: 2 } }), { row: 5, col: 2 }, null],
    ["PageDown", {}, at(), { row: 9, col: 1 }, null],
    ["PageUp", {}, at(), { row: 1, col: 1 }, null],
    ["Home", {}, at(), { row: 5, col: 0 }, null],
    ["Home", { ctrlKey: true }, at(), { row: 0, col: 1 }, null],
    ["End", {}, at(), { row: 5, col: 2 }, null],
    ["End", { ctrlKey: true }, at(), { row: 9, col: 1 }, null],
    // Shift with an arrow or a page key selects from where the cell was, and keeps an anchor.
    ["ArrowDown", { shiftKey: true }, at(), { row: 6, col: 1 }, 5],
    ["PageUp", { shiftKey: true }, at({ anchor: 7 }), { row: 1, col: 1 }, 7],
    // Any other move drops the selection.
    ["Home", { shiftKey: true }, at({ anchor: 7 }), { row: 5, col: 0 }, null],
  ])("%s %o moves within the rows and columns", (k, mods, place, active, anchor) => {
    expect(keyMove(key(k, mods), place)).toEqual({ kind: "move", active, anchor, reveal: true });
  });

  it("selects every row with Ctrl+A and copies the selected rows or the active cell with Ctrl+C", () => {
    expect(keyMove(key("a", { ctrlKey: true }), at())).toEqual({ kind: "move", active: { row: 9, col: 1 }, anchor: 0, reveal: false });
    expect(keyMove(key("C", { metaKey: true }), at({ anchor: 8 }))).toEqual({ kind: "copyRows", from: 5, to: 8 });
    expect(keyMove(key("c", { ctrlKey: true }), at({ anchor: 5 }))).toEqual({ kind: "copyCell", cell: { row: 5, col: 1 } });
  });

  it("leaves letters without Ctrl, other keys and an empty grid alone", () => {
    expect(keyMove(key("c"), at())).toBeNull();
    expect(keyMove(key("a"), at())).toBeNull();
    expect(keyMove(key("Enter"), at())).toBeNull();
    expect(keyMove(key("ArrowDown"), at({ count: 0 }))).toBeNull();
  });
});
