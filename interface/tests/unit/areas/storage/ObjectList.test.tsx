// The object list's selection by mouse and keyboard, and opening a row.
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { ObjectList } from "../../../../src/areas/storage/ObjectList";
import type { Entry } from "../../../../src/areas/storage/model";

const entries: Entry[] = [
  { kind: "folder", key: "logs/", name: "logs", size: null, modified: null, storageClass: null },
  { kind: "file", key: "a.txt", name: "a.txt", size: 3, modified: "2024-05-01T08:30:00Z", storageClass: "STANDARD" },
  { kind: "file", key: "b.txt", name: "b.txt", size: 4, modified: "2024-05-01T08:30:00Z", storageClass: null },
  { kind: "file", key: "c.txt", name: "c.txt", size: 5, modified: "2024-05-01T08:30:00Z", storageClass: null },
];

function mount() {
  const opened: string[] = [];
  let selected: ReadonlySet<string> = new Set();
  function Host() {
    const [sel, setSel] = useState<ReadonlySet<string>>(new Set());
    selected = sel;
    return <ObjectList entries={entries} selected={sel} onSelect={setSel} onOpen={(e) => opened.push(e.key)} busy={false} />;
  }
  const host = document.createElement("div");
  document.body.appendChild(host);
  act(() => render(<Host />, host));
  const rows = () => [...host.querySelectorAll<HTMLElement>(".objects-body [role=row]")];
  const key = (row: HTMLElement, k: string, extra: KeyboardEventInit = {}) =>
    act(() => void row.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, ...extra })));
  const click = (el: HTMLElement, extra: MouseEventInit = {}) => act(() => void el.dispatchEvent(new MouseEvent("click", { bubbles: true, ...extra })));
  return { host, rows, key, click, opened, selected: () => [...selected].sort() };
}

describe("the object list", () => {
  it("names its rows, folders with their slash, and keeps one row in the tab order", () => {
    const { rows } = mount();
    expect(rows().map((r) => r.getAttribute("aria-label"))).toEqual(["logs/", "a.txt", "b.txt", "c.txt"]);
    expect(rows().map((r) => r.tabIndex)).toEqual([0, -1, -1, -1]);
  });

  it("selects by click, Ctrl-click and Shift-click, and all with the header box", () => {
    const { host, rows, click, selected } = mount();
    click(rows()[1]);
    expect(selected()).toEqual(["a.txt"]);
    click(rows()[3], { ctrlKey: true });
    expect(selected()).toEqual(["a.txt", "c.txt"]);
    click(rows()[1]);
    click(rows()[3], { shiftKey: true });
    expect(selected()).toEqual(["a.txt", "b.txt", "c.txt"]);
    const all = host.querySelector<HTMLInputElement>('input[aria-label="storage.selectAll"]')!;
    act(() => all.click());
    expect(selected()).toEqual(["a.txt", "b.txt", "c.txt", "logs/"]);
    act(() => all.click());
    expect(selected()).toEqual([]);
  });

  it("moves with the arrows, toggles with Space, extends with Shift and opens with Enter", () => {
    const { rows, key, opened, selected } = mount();
    key(rows()[0], " ");
    expect(selected()).toEqual(["logs/"]);
    key(rows()[0], "ArrowDown");
    expect(document.activeElement).toBe(rows()[1]);
    key(rows()[1], "ArrowDown", { shiftKey: true });
    expect(selected()).toEqual(["a.txt", "b.txt"]);
    key(rows()[2], "Enter");
    key(rows()[0], "Enter");
    expect(opened).toEqual(["b.txt", "logs/"]);
  });
});
