// The CodeMirror editor of a query tab: highlighting by language, the core's suggestions as
// completions, Run on the configured shortcut (whole text or the selection).
import type { RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { Compartment, Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { languageExtension } from "./languages";
import { editorState, editorTexts, handleOf, highlighting, newCompartments, runKeymap, type Compartments, type EditorProps, type Latest } from "./editorSetup";

export { settle, type EditorHandle } from "./editorSetup";

/** Makes the view once, on the first text, and hands the tab its handle; gone with the component. */
function useEditorView(host: RefObject<HTMLDivElement>, p: EditorProps, parts: Compartments, latest: Latest): RefObject<EditorView | null> {
  const view = useRef<EditorView | null>(null);
  useEffect(() => {
    const v = new EditorView({ state: editorState(p, parts, latest), parent: host.current! });
    view.current = v;
    p.handle(handleOf(v));
    return () => v.destroy();
  }, []);
  return view;
}

/** Gives one compartment of the view its new extension when what it is made from changes. */
function useReconfigure(view: RefObject<EditorView | null>, part: Compartment, make: () => Extension, deps: unknown[]): void {
  useEffect(() => {
    view.current?.dispatch({ effects: part.reconfigure(make()) });
  }, deps);
}

/** The text is taken once; later changes from outside go through the handle's setText. */
export function Editor(p: EditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const parts = useRef(newCompartments()).current;
  const latest = useRef(p);
  latest.current = p;
  const current = useRef<Latest>(() => latest.current).current;

  const view = useEditorView(host, p, parts, current);
  useReconfigure(view, parts.lang, () => languageExtension(p.language), [p.language]);
  useReconfigure(view, parts.theme, () => highlighting(p.dark), [p.dark]);
  useReconfigure(view, parts.texts, () => editorTexts(p.label, p.placeholder), [p.label, p.placeholder]);
  useReconfigure(view, parts.keys, () => runKeymap(p.runKeys, current), [p.runKeys.join("+")]);

  return <div class="editor" ref={host} style={{ fontSize: p.fontSize + "px" }} />;
}
