// The CodeMirror editor of a query tab: highlighting by language, the core's suggestions as
// completions, Run on the configured shortcut (whole text or the selection).
import { useEffect, useRef } from "preact/hooks";
import { EditorState, Compartment } from "@codemirror/state";
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection, placeholder as placeholderExt } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { syntaxHighlighting, defaultHighlightStyle, bracketMatching, HighlightStyle } from "@codemirror/language";
import { autocompletion, closeCompletion, completionKeymap, closeBrackets, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import { tags } from "@lezer/highlight";
import { keywordsOf, languageExtension, type QueryLanguage } from "./languages";
import { stopRun } from "./run";
import type { NameAnswer, NameKind } from "./names";
import { editorCommands } from "./editorCommands";
import { insideLiteral } from "./statements";

const darkStyle = HighlightStyle.define([
  { tag: tags.keyword, color: "#ff7b72" },
  { tag: [tags.string, tags.special(tags.string)], color: "#a5d6ff" },
  { tag: tags.number, color: "#79c0ff" },
  { tag: [tags.function(tags.variableName), tags.standard(tags.name)], color: "#d2a8ff" },
  { tag: tags.comment, color: "#8b949e", fontStyle: "italic" },
  { tag: tags.operator, color: "#ffa657" },
  { tag: tags.propertyName, color: "#7ee787" },
]);

export interface EditorHandle {
  /** The selected text, or the whole text when nothing is selected. */
  runText(): string;
  focus(): void;
  setText(text: string): void;
}

const TYPES: Record<NameKind, string> = {
  database: "namespace",
  retention_policy: "namespace",
  measurement: "class",
  column: "property",
  tag: "property",
  field: "property",
  tag_value: "constant",
  path: "namespace",
};

interface PendingInput {
  observer?: { forceFlush?: () => void; flush?: () => boolean };
}

/**
 * Brings the editor's state up to the text on the screen: keys the browser has put into the
 * page but the editor has not read yet, and text an input method is still composing (ended by
 * moving the focus away and back, which commits it).
 */
export function settle(v: EditorView): void {
  if (v.compositionStarted && v.hasFocus) {
    v.contentDOM.blur();
    v.focus();
  }
  const o = (v as unknown as PendingInput).observer;
  if (o?.forceFlush) o.forceFlush();
  else o?.flush?.();
}

/** The text is taken once; later changes from outside go through the handle's setText. */
export function Editor(p: {
  value: string;
  language: QueryLanguage;
  label: string;
  placeholder: string;
  runKeys: string[];
  dark: boolean;
  fontSize: number;
  onChange: (v: string) => void;
  onRun: () => void;
  suggest: (textBefore: string) => Promise<string[]>;
  /** Names of the connection that fit at the cursor (measurements, fields, tags, …). */
  names?: (doc: string, pos: number) => Promise<NameAnswer | null>;
  handle: (h: EditorHandle) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const lang = useRef(new Compartment());
  const theme = useRef(new Compartment());
  const texts = useRef(new Compartment());
  const keys = useRef(new Compartment());
  const latest = useRef(p);
  latest.current = p;

  const runKeymap = (combo: string[]) => {
    const key = combo.map((k) => (k === "Ctrl" || k === "Cmd" ? "Mod" : k)).join("-");
    // A completion list open as the statement runs goes away: it would cover the answer.
    const run = (v: EditorView) => (closeCompletion(v), latest.current.onRun(), true);
    return keymap.of([{ key, run }, { key: "Mod-Enter", run }]);
  };

  useEffect(() => {
    const complete = async (ctx: CompletionContext): Promise<CompletionResult | null> => {
      const word = ctx.matchBefore(/[\w."]*/);
      if (!ctx.explicit && (!word || word.from === word.to)) return null;
      const before = ctx.state.doc.sliceString(0, ctx.pos);
      // Inside a quoted literal or a comment no keyword fits (names there come from completeNames).
      if (insideLiteral(before, latest.current.language === "Flux")) return null;
      let core: string[] = [];
      try {
        core = await latest.current.suggest(before);
      } catch {
        core = [];
      }
      const seen = new Set<string>();
      const options = [];
      for (const s of core) if (!seen.has(s)) (seen.add(s), options.push({ label: s, type: "variable", boost: 2 }));
      for (const k of keywordsOf(latest.current.language)) if (!seen.has(k)) (seen.add(k), options.push({ label: k, type: "keyword" }));
      return { from: word ? word.from : ctx.pos, options, validFor: /^[\w]*$/ };
    };
    const completeNames = async (ctx: CompletionContext): Promise<CompletionResult | null> => {
      const source = latest.current.names;
      if (!source) return null;
      const answer = await source(ctx.state.doc.toString(), ctx.pos);
      if (!answer || answer.names.length === 0) return null;
      if (!ctx.explicit && answer.place.prefix === "" && !answer.place.quoted && !/\.$/.test(ctx.state.doc.sliceString(Math.max(0, ctx.pos - 1), ctx.pos))) return null;
      const plain = /^[A-Za-z_][\w]*$/;
      const needsQuotes = (n: string) => !answer.place.quoted && answer.place.kind !== "tag_value" && answer.place.kind !== "path" && !plain.test(n);
      return {
        from: answer.from,
        options: answer.names.map((n) => ({ label: n.label, apply: needsQuotes(n.label) ? '"' + n.label.replace(/"/g, '\\"') + '"' : n.label, type: TYPES[n.kind], detail: n.kind === "tag" || n.kind === "field" ? n.kind : undefined, boost: 10 })),
        validFor: answer.place.quoted ? /^[^"']*$/ : /^[\w-]*$/,
      };
    };
    const state = EditorState.create({
      doc: p.value,
      extensions: [
        lineNumbers(),
        history(),
        drawSelection(),
        highlightActiveLine(),
        bracketMatching(),
        closeBrackets(),
        keys.current.of(runKeymap(p.runKeys)),
        keymap.of(completionKeymap),
        // Escape, once no completion list is open, stops what the tab runs.
        keymap.of([{ key: "Escape", run: () => (stopRun(), false) }]),
        keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
        editorCommands(),
        autocompletion({ override: [completeNames, complete], activateOnTyping: true }),
        lang.current.of(languageExtension(p.language)),
        theme.current.of(syntaxHighlighting(p.dark ? darkStyle : defaultHighlightStyle)),
        // The editor's name and placeholder follow the page's language (its catalogues may
        // arrive after the editor is made).
        texts.current.of([placeholderExt(p.placeholder), EditorView.contentAttributes.of({ "aria-label": p.label })]),
        EditorView.lineWrapping,
        EditorView.updateListener.of((u) => {
          if (u.docChanged) latest.current.onChange(u.state.doc.toString());
        }),
      ],
    });
    const v = new EditorView({ state, parent: host.current! });
    view.current = v;
    p.handle({
      runText: () => {
        settle(v);
        closeCompletion(v);
        const s = v.state.selection.main;
        return s.empty ? v.state.doc.toString() : v.state.sliceDoc(s.from, s.to);
      },
      focus: () => v.focus(),
      setText: (text: string) => v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } }),
    });
    return () => v.destroy();
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: lang.current.reconfigure(languageExtension(p.language)) });
  }, [p.language]);
  useEffect(() => {
    view.current?.dispatch({ effects: theme.current.reconfigure(syntaxHighlighting(p.dark ? darkStyle : defaultHighlightStyle)) });
  }, [p.dark]);
  useEffect(() => {
    view.current?.dispatch({ effects: texts.current.reconfigure([placeholderExt(p.placeholder), EditorView.contentAttributes.of({ "aria-label": p.label })]) });
  }, [p.label, p.placeholder]);
  useEffect(() => {
    view.current?.dispatch({ effects: keys.current.reconfigure(runKeymap(p.runKeys)) });
  }, [p.runKeys.join("+")]);

  return <div class="editor" ref={host} style={{ fontSize: p.fontSize + "px" }} />;
}
