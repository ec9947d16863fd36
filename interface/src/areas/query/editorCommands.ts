// The editing commands of the menu (undo, redo, cut, copy, paste, find, replace) on the query
// editor or the text field the person was last in. Every editor registers itself through the
// extension below; a menu click moves focus to the menu, so the last focused place is kept.
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, ViewPlugin, keymap } from "@codemirror/view";
import { undo as cmUndo, redo as cmRedo } from "@codemirror/commands";
import { openSearchPanel, search, searchKeymap } from "@codemirror/search";
import { copyText } from "../../ui/clipboard";
import { t } from "../../stores/i18n";

type Field = HTMLInputElement | HTMLTextAreaElement;
type Place = { kind: "editor"; view: EditorView } | { kind: "field"; el: Field };

const views = new Set<EditorView>();
let last: Place | null = null;
// What the page itself last cut or copied: pasted when the system clipboard cannot be read, or
// still holds what it held when the page's copy could not reach it.
let ownClipboard: string | null = null;
// When the page's last copy could not be written to the system clipboard: what the clipboard
// read then (null when it could not be read either); undefined when the copy reached it.
let staleSystem: string | null | undefined;

// How long a read of the system clipboard may wait (on a permission nobody is asked for, say)
// when the page holds a copy of its own to use instead.
const READ_WAIT_MS = 2000;

async function readSystem(): Promise<string | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    if (!navigator.clipboard?.readText) return null;
    const read = navigator.clipboard.readText();
    if (ownClipboard === null) return await read;
    const waited = new Promise<null>((done) => (timer = setTimeout(() => done(null), READ_WAIT_MS)));
    return await Promise.race([read, waited]);
  } catch {
    return null; // not allowed here
  } finally {
    clearTimeout(timer);
  }
}

/** Keeps the text for the page's own paste, and gives it to the system clipboard when allowed. */
async function keep(text: string): Promise<void> {
  ownClipboard = text;
  staleSystem = undefined;
  try {
    await copyText(text);
  } catch {
    // the page's own copy still pastes, unless something else is copied after it
    staleSystem = await readSystem();
  }
}

const tracker = ViewPlugin.define((view) => {
  views.add(view);
  return {
    update(u) {
      if (u.focusChanged && u.view.hasFocus) last = { kind: "editor", view: u.view };
    },
    destroy() {
      views.delete(view);
      if (last?.kind === "editor" && last.view === view) last = null;
    },
  };
});

// The search panel's own words, by the catalogue key that gives them in the page's language.
const PANEL_WORDS: Record<string, string> = {
  Find: "find",
  Replace: "replaceField",
  next: "next",
  previous: "previous",
  all: "all",
  "match case": "matchCase",
  regexp: "regexp",
  "by word": "byWord",
  replace: "replace",
  "replace all": "replaceAll",
  close: "close",
  "current match": "currentMatch",
  "on line": "onLine",
  "Go to line": "goToLine",
  go: "go",
};

/** The extension an editor adds: search panel, its keys, and its place among the editors. */
export function editorCommands(): Extension {
  const phrases = Object.fromEntries(Object.entries(PANEL_WORDS).map(([word, key]) => [word, t("app.searchPanel." + key)]));
  return [search({ top: true }), keymap.of(searchKeymap), tracker, EditorState.phrases.of(phrases)];
}

function isField(el: Element | null): el is Field {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return !el.readOnly;
  return el instanceof HTMLInputElement && ["text", "search", "url", "email", "password", "number", ""].includes(el.type) && !el.readOnly;
}

if (typeof document !== "undefined") {
  document.addEventListener("focusin", (e) => {
    const el = e.target as Element | null;
    // A field of an editor's own search panel belongs to that editor.
    if (el?.closest?.(".cm-editor")) return;
    if (isField(el)) last = { kind: "field", el };
  });
}

const shown = (el: Element) => el.isConnected && (el as HTMLElement).offsetParent !== null;

/** The editor the commands act on: the one last focused when it is still shown, else the shown one. */
export function currentEditor(): EditorView | null {
  if (last?.kind === "editor" && shown(last.view.dom)) return last.view;
  for (const v of views) if (shown(v.dom)) return v;
  return null;
}

function place(): Place | null {
  const active = document.activeElement;
  if (active && active.closest(".cm-editor")) {
    for (const v of views) if (v.dom.contains(active)) return { kind: "editor", view: v };
  }
  if (isField(active)) return { kind: "field", el: active };
  if (last?.kind === "field" && shown(last.el)) return last;
  const v = currentEditor();
  return v ? { kind: "editor", view: v } : null;
}

function fieldReplace(el: Field, text: string) {
  el.focus();
  const from = el.selectionStart ?? el.value.length;
  const to = el.selectionEnd ?? from;
  el.setRangeText(text, from, to, "end");
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

function selected(p: Place): string {
  if (p.kind === "field") return p.el.value.slice(p.el.selectionStart ?? 0, p.el.selectionEnd ?? 0);
  const s = p.view.state.selection.main;
  return p.view.state.sliceDoc(s.from, s.to);
}

/** False when there is neither an editor nor a field to act on. */
export function undo(): boolean {
  const p = place();
  if (!p) return false;
  if (p.kind === "editor") return cmUndo(p.view), p.view.focus(), true;
  p.el.focus();
  document.execCommand("undo");
  return true;
}

export function redo(): boolean {
  const p = place();
  if (!p) return false;
  if (p.kind === "editor") return cmRedo(p.view), p.view.focus(), true;
  p.el.focus();
  document.execCommand("redo");
  return true;
}

export async function copy(): Promise<boolean> {
  const p = place();
  if (!p) return false;
  const text = selected(p);
  if (text) await keep(text);
  (p.kind === "editor" ? p.view : p.el).focus();
  return true;
}

export async function cut(): Promise<boolean> {
  const p = place();
  if (!p) return false;
  const text = selected(p);
  if (text) {
    await keep(text);
    if (p.kind === "field") fieldReplace(p.el, "");
    else p.view.dispatch(p.view.state.replaceSelection(""), { userEvent: "delete.cut" });
  }
  (p.kind === "editor" ? p.view : p.el).focus();
  return true;
}

async function clipboardText(): Promise<string | null> {
  const system = await readSystem();
  if (system === null || ownClipboard === null) return system ?? ownClipboard;
  // The page's copy did not reach the system clipboard, and nothing is known to be copied
  // since: the person pastes what they copied here, not what the clipboard held before. An
  // empty clipboard holds no text to paste, while the page's last copy does.
  if (staleSystem !== undefined && (staleSystem === null || system === staleSystem)) return ownClipboard;
  return system === "" ? ownClipboard : system;
}

/** Pastes the clipboard's text; null when there was nothing it could read. */
export async function paste(): Promise<boolean | null> {
  const p = place();
  if (!p) return false;
  const text = await clipboardText();
  if (text === null) return null;
  if (p.kind === "field") fieldReplace(p.el, text);
  else {
    p.view.dispatch(p.view.state.replaceSelection(text), { userEvent: "input.paste", scrollIntoView: true });
    p.view.focus();
  }
  return true;
}

/** Opens the editor's search panel; with `replace` the replace field takes the focus. */
export function find(replace = false): boolean {
  const v = currentEditor();
  if (!v) return false;
  v.focus();
  openSearchPanel(v);
  const input = v.dom.querySelector<HTMLInputElement>(replace ? "input[name=replace]" : "input[name=search]");
  input?.focus();
  input?.select();
  return true;
}
