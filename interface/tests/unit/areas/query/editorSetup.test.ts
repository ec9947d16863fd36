// The editor's completion sources, fed a real editor state at a cursor: the core's words before
// the language's keywords, nothing inside a quoted literal, and names quoted only where needed.
import { describe, expect, it, vi } from "vitest";
import { EditorState } from "@codemirror/state";
import { CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import { completeNames, completeWords, type EditorProps } from "../../../../src/areas/query/editorSetup";
import type { NameAnswer, NameKind, Place } from "../../../../src/areas/query/names";

vi.hoisted(() => {
  // the settings store follows the system's colour scheme when it loads
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

/** The text with "|" marking the cursor. */
function at(text: string, explicit = false): CompletionContext {
  const pos = text.indexOf("|");
  return new CompletionContext(EditorState.create({ doc: text.replace("|", "") }), pos, explicit);
}

const props = (over: Partial<EditorProps>): (() => EditorProps) => {
  const p = { language: "InfluxQL", suggest: async () => [], ...over } as EditorProps;
  return () => p;
};

const labels = (r: CompletionResult | null) => r?.options.map((o) => o.label) ?? null;

describe("keyword completion", () => {
  it("puts the core's words first, each once, then the language's keywords", async () => {
    const suggest = vi.fn(async () => ["SELECT", "cpu", "cpu"]);
    const r = await completeWords(props({ suggest }))(at("SEL|"));
    expect(suggest).toHaveBeenCalledWith("SEL");
    expect(r?.from).toBe(0);
    const l = labels(r)!;
    expect(l.slice(0, 2)).toEqual(["SELECT", "cpu"]);
    expect(l.filter((x) => x === "SELECT")).toHaveLength(1);
    expect(l).toContain("FROM");
    expect(r!.options[0]).toMatchObject({ type: "variable", boost: 2 });
    expect(r!.options.find((o) => o.label === "FROM")).toMatchObject({ type: "keyword" });
  });

  it.each([
    ["inside a double-quoted name", 'SELECT * FROM "SEL|', "InfluxQL"],
    ["inside a single-quoted literal", "SELECT * FROM m WHERE t = 'SEL|", "InfluxQL"],
    ["inside a Flux string", 'from(bucket: "ra|', "Flux"],
    ["inside a Flux comment", "// ra|", "Flux"],
  ])("offers nothing %s, without asking the core", async (_, text, language) => {
    const suggest = vi.fn(async () => ["SELECT"]);
    expect(await completeWords(props({ suggest, language: language as EditorProps["language"] }))(at(text, true))).toBeNull();
    expect(suggest).not.toHaveBeenCalled();
  });

  it("waits for a typed word unless asked, and falls back to the keywords when the core fails", async () => {
    const failing = props({ suggest: async () => Promise.reject(new Error("gone")) });
    expect(await completeWords(failing)(at("SELECT |"))).toBeNull();
    const r = await completeWords(failing)(at("SELECT |", true));
    expect(r?.from).toBe(7);
    expect(labels(r)).toContain("FROM");
    expect(r!.options.every((o) => o.type === "keyword")).toBe(true);
  });
});

describe("name completion", () => {
  const place = (over: Partial<Place>): Place => ({ kind: "measurement", prefix: "", quoted: false, database: null, retentionPolicy: null, measurement: null, tag: null, levels: [], ...over });
  const answer = (p: Place, names: [string, NameKind][], from = 14): NameAnswer => ({ from, place: p, names: names.map(([label, kind]) => ({ label, kind })) });

  it.each([
    ["a plain name as it is, a name with spaces or quotes quoted", place({ kind: "measurement", prefix: "c" }), [["cpu", "measurement"], ['my "m" 1', "measurement"]], ["cpu", '"my \\"m\\" 1"']],
    ["inside quotes, every name as it is", place({ kind: "measurement", prefix: "my", quoted: true }), [["my m", "measurement"]], ["my m"]],
    ["tag values as they are", place({ kind: "tag_value", prefix: "a" }), [["a b", "tag_value"]], ["a b"]],
    ["path levels as they are", place({ kind: "path", prefix: "s" }), [["s-1", "path"]], ["s-1"]],
  ] as [string, Place, [string, NameKind][], string[]][])("applies %s", async (_, p, names, applied) => {
    const r = await completeNames(props({ names: async () => answer(p, names) }))(at("SELECT * FROM c|"));
    expect(r?.from).toBe(14);
    expect(r!.options.map((o) => o.apply)).toEqual(applied);
    expect(r!.options.every((o) => o.boost === 10)).toBe(true);
  });

  it("marks tags and fields, and lets quoted names run on past spaces", async () => {
    const p = place({ kind: "column", prefix: "u", quoted: true });
    const r = await completeNames(props({ names: async () => answer(p, [["usage", "field"], ["host", "tag"], ["time", "column"]]) }))(at('SELECT "u|'));
    expect(r!.options.map((o) => [o.type, o.detail])).toEqual([["property", "field"], ["property", "tag"], ["property", undefined]]);
    expect(r!.validFor instanceof RegExp && r!.validFor.test("a b")).toBe(true);
  });

  it("keeps quiet with nothing typed unless asked or just after a dot, and without names", async () => {
    const p = place({ kind: "path" });
    const some = props({ names: async () => answer(p, [["sg", "path"]]) });
    expect(await completeNames(some)(at("SELECT * FROM |"))).toBeNull();
    expect(labels(await completeNames(some)(at("SELECT * FROM |", true)))).toEqual(["sg"]);
    expect(labels(await completeNames(some)(at("SELECT * FROM root.|")))).toEqual(["sg"]);
    expect(await completeNames(props({ names: async () => answer(p, []) }))(at("x|", true))).toBeNull();
    expect(await completeNames(props({ names: async () => null }))(at("x|", true))).toBeNull();
    expect(await completeNames(props({}))(at("x|", true))).toBeNull();
  });
});
