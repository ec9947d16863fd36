// What the query editor is made of, built apart from the component that shows it: the
// extensions and keymaps, the two completion sources, and the handle the tab uses to reach it.
// The component only makes the view and hands it new settings; the state does the rest.
import { EditorState, Compartment, type Extension } from "@codemirror/state";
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

export interface EditorProps {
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
}

/** The editor's props as they are now: the sources and keys read them when they act. */
export type Latest = () => EditorProps;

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

/** The parts of the editor that change after it is made, each in a compartment of its own. */
export interface Compartments {
  lang: Compartment;
  theme: Compartment;
  texts: Compartment;
  keys: Compartment;
}

export const newCompartments = (): Compartments => ({ lang: new Compartment(), theme: new Compartment(), texts: new Compartment(), keys: new Compartment() });

export const highlighting = (dark: boolean): Extension => syntaxHighlighting(dark ? darkStyle : defaultHighlightStyle);

// The editor's name and placeholder follow the page's language (its catalogues may arrive
// after the editor is made).
export const editorTexts = (label: string, placeholder: string): Extension => [placeholderExt(placeholder), EditorView.contentAttributes.of({ "aria-label": label })];

/** Run on the configured keys (Ctrl and Cmd both meaning the platform's modifier) and on Mod-Enter. */
export function runKeymap(combo: string[], latest: Latest): Extension {
  const key = combo.map((k) => (k === "Ctrl" || k === "Cmd" ? "Mod" : k)).join("-");
  // A completion list open as the statement runs goes away: it would cover the answer.
  const run = (v: EditorView) => (closeCompletion(v), latest().onRun(), true);
  return keymap.of([{ key, run }, { key: "Mod-Enter", run }]);
}

/** The core's suggestions first, then the language's keywords, each once. */
export function completeWords(latest: Latest) {
  return async (ctx: CompletionContext): Promise<CompletionResult | null> => {
    const word = ctx.matchBefore(/[\w."]*/);
    if (!ctx.explicit && (!word || word.from === word.to)) return null;
    const before = ctx.state.doc.sliceString(0, ctx.pos);
    // Inside a quoted literal or a comment no keyword fits (names there come from completeNames).
    if (insideLiteral(before, latest().language === "Flux")) return null;
    let core: string[] = [];
    try {
      core = await latest().suggest(before);
    } catch {
      core = [];
    }
    const seen = new Set<string>();
    const options = [];
    for (const s of core) if (!seen.has(s)) (seen.add(s), options.push({ label: s, type: "variable", boost: 2 }));
    for (const k of keywordsOf(latest().language)) if (!seen.has(k)) (seen.add(k), options.push({ label: k, type: "keyword" }));
    return { from: word ? word.from : ctx.pos, options, validFor: /^[\w]*$/ };
  };
}

/** The connection's names that fit at the cursor, quoted where the name needs it. */
export function completeNames(latest: Latest) {
  return async (ctx: CompletionContext): Promise<CompletionResult | null> => {
    const source = latest().names;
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
}

/** The editor's first state: the text and every extension, the changing ones in their compartments. */
export function editorState(p: EditorProps, c: Compartments, latest: Latest): EditorState {
  return EditorState.create({
    doc: p.value,
    extensions: [
      lineNumbers(),
      history(),
      drawSelection(),
      highlightActiveLine(),
      bracketMatching(),
      closeBrackets(),
      c.keys.of(runKeymap(p.runKeys, latest)),
      keymap.of(completionKeymap),
      // Escape, once no completion list is open, stops what the tab runs.
      keymap.of([{ key: "Escape", run: () => (stopRun(), false) }]),
      keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
      editorCommands(),
      autocompletion({ override: [completeNames(latest), completeWords(latest)], activateOnTyping: true }),
      c.lang.of(languageExtension(p.language)),
      c.theme.of(highlighting(p.dark)),
      c.texts.of(editorTexts(p.label, p.placeholder)),
      EditorView.lineWrapping,
      EditorView.updateListener.of((u) => {
        if (u.docChanged) latest().onChange(u.state.doc.toString());
      }),
    ],
  });
}

/** What the tab may do with the editor. */
export function handleOf(v: EditorView): EditorHandle {
  return {
    runText: () => {
      settle(v);
      closeCompletion(v);
      const s = v.state.selection.main;
      return s.empty ? v.state.doc.toString() : v.state.sliceDoc(s.from, s.to);
    },
    focus: () => v.focus(),
    setText: (text: string) => v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } }),
  };
}
