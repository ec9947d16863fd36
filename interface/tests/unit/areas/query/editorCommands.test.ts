// The editing actions do what their menu items say on a real editor.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { history } from "@codemirror/commands";
import * as editing from "../../../../src/areas/query/editorCommands";

vi.hoisted(() => {
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

describe("editing commands", () => {
  let view: EditorView;
  let field: HTMLInputElement;
  beforeEach(() => {
    const host = document.createElement("div");
    document.body.append(host);
    view = new EditorView({ state: EditorState.create({ doc: "SELECT * FROM cpu", extensions: [history(), editing.editorCommands()] }), parent: host });
    field = document.createElement("input");
    document.body.append(field);
    // jsdom lays nothing out: every element counts as shown.
    Object.defineProperty(HTMLElement.prototype, "offsetParent", { configurable: true, get: () => document.body });
  });
  afterEach(() => {
    view.destroy();
    document.body.innerHTML = "";
  });

  it("act on the editor: cut, paste, undo, redo, and find opens its search panel", async () => {
    view.focus();
    view.dispatch({ selection: { anchor: 14, head: 17 } });
    expect(await editing.cut()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM ");
    // No clipboard the page may read here: the page's own copy is pasted.
    expect(await editing.paste()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM cpu");
    expect(editing.undo()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM ");
    expect(editing.redo()).toBe(true);
    expect(view.state.doc.toString()).toBe("SELECT * FROM cpu");
    expect(editing.find(true)).toBe(true);
    expect(view.dom.querySelector("input[name=search]")).not.toBeNull();
    expect(document.activeElement).toBe(view.dom.querySelector("input[name=replace]"));
  });

  it("act on the focused text field rather than the editor", async () => {
    field.value = "hello world";
    field.focus();
    field.setSelectionRange(6, 11);
    expect(await editing.copy()).toBe(true);
    field.setSelectionRange(0, 5);
    expect(await editing.paste()).toBe(true);
    expect(field.value).toBe("world world");
    expect(view.state.doc.toString()).toBe("SELECT * FROM cpu");
  });

  it("paste the page's own copy while the system clipboard still holds what it held before it", async () => {
    // A clipboard that may be read but refuses the page's text, as a window without the focus does.
    let held = "";
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(new Error("Document is not focused")), readText: () => Promise.resolve(held) },
    });
    try {
      field.value = "hello world";
      field.focus();
      field.setSelectionRange(0, 5);
      expect(await editing.copy()).toBe(true);
      field.setSelectionRange(11, 11);
      expect(await editing.paste()).toBe(true);
      expect(field.value).toBe("hello worldhello");
      // Something copied elsewhere afterwards is what the next paste gives.
      held = "other";
      field.setSelectionRange(0, 0);
      expect(await editing.paste()).toBe(true);
      expect(field.value).toBe("otherhello worldhello");
      // A read that waits on a question nobody is asked gives way to the page's own copy.
      vi.useFakeTimers();
      Object.defineProperty(navigator, "clipboard", {
        configurable: true,
        value: { writeText: () => Promise.resolve(), readText: () => new Promise(() => {}) },
      });
      field.setSelectionRange(0, 5);
      const copied = editing.copy();
      await vi.runAllTimersAsync();
      expect(await copied).toBe(true);
      field.setSelectionRange(0, 0);
      const pasted = editing.paste();
      await vi.advanceTimersByTimeAsync(2000);
      expect(await pasted).toBe(true);
      expect(field.value).toBe("otherotherhello worldhello");
    } finally {
      vi.useRealTimers();
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });
});
