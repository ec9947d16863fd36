// The settings form's rules: one key combination for one enabled shortcut, and the numbers its
// fields take.
import { describe, expect, it } from "vitest";
import type { KeyboardShortcut } from "../../../../src/core/types";
import { assignKeys, num, withValue } from "../../../../src/areas/settings/state";

const key = (id: string, keys: string[], enabled = true): KeyboardShortcut => ({ id, name: id, description: "", keys, category: "query", enabled });
const list = [key("run", ["Ctrl", "Enter"]), key("save", ["Ctrl", "S"]), key("old", ["Ctrl", "K"], false)];

describe("shortcut keys", () => {
  it.each([
    ["held by another enabled shortcut", ["Ctrl", "S"]],
    ["held, written with Cmd and a small letter", ["Cmd", "s"]],
  ])("refuses keys %s and changes nothing", (_, combo) => {
    const r = assignKeys(list, "run", combo);
    expect("taken" in r).toBe(true);
    expect(list.map((k) => k.keys)).toEqual([["Ctrl", "Enter"], ["Ctrl", "S"], ["Ctrl", "K"]]);
  });

  it.each([
    ["of a disabled shortcut", ["Ctrl", "K"]],
    ["the shortcut already has", ["Ctrl", "Enter"]],
    ["nobody holds", ["Alt", "R"]],
  ])("gives the shortcut keys %s, and no other shortcut changes", (_, combo) => {
    expect(assignKeys(list, "run", combo)).toEqual({ keys: [key("run", combo), list[1], list[2]] });
  });
});

describe("numbers of the form", () => {
  it.each([
    ["30", 5, 30],
    ["2.6", 5, 3],
    ["0", 5, 0],
    ["-1", 5, 5],
    ["", 5, 0],
    ["ten", 5, 5],
  ])("%j with %i to fall back on reads as %i", (text, fallback, expected) => {
    expect(num(text, fallback)).toBe(expected);
  });

  it("keeps a stored choice that is not among the offered ones, in order", () => {
    expect(withValue([1000, 5000], 2000)).toEqual([1000, 2000, 5000]);
    expect(withValue([1000, 5000], 5000)).toEqual([1000, 5000]);
    expect(withValue(undefined, 5000)).toBeUndefined();
  });
});
