// The core writes its own texts (errors, outcomes, advice, names of its templates) in Chinese,
// those of object storage in English. A catalogue (/locales/core/<lang>.json) holds each fixed
// form the core sends in another language than the page's, keyed by the core's text with
// numbered placeholders ("查询执行失败: {1}", "service error: {1}"), and the same form in the
// page's language. A text the core sends is matched against the forms and shown in the page's
// language; what filled a placeholder (a server's cause, a name, a number) stays as it came,
// except that a filling that is itself one of the core's texts (a cause under a cause, a kind)
// is translated in turn; a filling in quotes (a name) never is. A text the catalogue does not
// know is shown as it came.
//
// Each page takes the core's forms in its own language as they are (the keys of the other
// language's catalogue), so that a cause in the other language under one of them ("创建文件失败:
// No such file or directory" on the Chinese page) is translated too.
import { effect, signal } from "@preact/signals";
import { setCoreTextLocaliser } from "../core/channel";
import { LANGUAGES, language, type Language } from "./i18n";

const CJK = /[\u3400-\u9fff\uff01-\uff5e\u3000-\u303f]/;
const LATIN = /[A-Za-z]/;
/** The letters of a text the page's language does not write: what a catalogue of that language translates. */
const FOREIGN: Record<Language, RegExp> = { "en-US": CJK, "zh-CN": LATIN };
const LETTER = /[A-Za-z\u3400-\u9fff]/;

interface Form {
  re: RegExp;
  /**
   * The translation, with {#n} for the n-th filling of the pattern and {#n|one|other} for the
   * word that follows a count (written {1|point|points} in the catalogue).
   */
  text: string;
  slots: number;
  /** The fillings written in quotes (a name): kept as they came. */
  quoted: boolean[];
  /** Number of fixed characters, to prefer the most specific of several matching forms. */
  weight: number;
  /** True when the form has at least one placeholder. */
  open: boolean;
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** A form of the catalogue as a pattern; a form ending in ": " takes any rest as a cause. */
export function compileForm(form: string, text: string): Form | null {
  const parts = form.split(/\{(\d+)\}/);
  const literals = parts.filter((_, i) => i % 2 === 0);
  // a form of placeholders and signs alone would match any text
  if (!LETTER.test(literals.join(""))) return null;
  let source = "";
  let slots = 0;
  const order: number[] = [];
  const quoted: boolean[] = [];
  parts.forEach((p, i) => {
    if (i % 2 === 0) source += escape(p);
    else {
      source += "([\\s\\S]*?)";
      order.push(Number(p));
      quoted.push(/['"`「“‘]$/.test(parts[i - 1]));
      slots++;
    }
  });
  let translated = text;
  if (slots === 0 && /(: |：)$/.test(form)) {
    // a prefix the core puts before a cause of its own ("创建文件失败: " + cause)
    source += "([\\s\\S]+)";
    slots = 1;
    order.push(1);
    quoted.push(false);
    translated = text + "{1}";
  }
  // The pattern's fillings come in the order of the form; {n} names the n-th placeholder.
  const byPosition = new Map(order.map((n, position) => [n, position + 1]));
  translated = translated
    .replace(/\{(\d+)\}/g, (m, n: string) => (byPosition.has(Number(n)) ? `{#${byPosition.get(Number(n))}}` : m))
    .replace(/\{(\d+)\|([^|{}]*)\|([^|{}]*)\}/g, (m, n: string, one: string, other: string) =>
      byPosition.has(Number(n)) ? `{#${byPosition.get(Number(n))}|${one}|${other}}` : m,
    );
  return { re: new RegExp("^" + source + "$"), text: translated, slots, quoted, weight: literals.join("").length, open: slots > 0 };
}

export class CoreCatalogue {
  private readonly forms: Form[] = [];
  private readonly exact = new Map<string, string>();

  /** `foreign`: the letters of a text the catalogue translates (Chinese ones by default). */
  constructor(
    entries: Record<string, string>,
    private readonly foreign: RegExp = CJK,
  ) {
    for (const [form, text] of Object.entries(entries)) {
      if (!/\{\d+\}/.test(form)) {
        this.exact.set(form, text);
        if (!/(: |：)$/.test(form)) continue;
      }
      const f = compileForm(form, text);
      if (f) this.forms.push(f);
    }
    this.forms.sort((a, b) => b.weight - a.weight);
  }

  /** The text in the catalogue's language, or undefined when no form fits. */
  translate(text: string, depth = 0): string | undefined {
    if (!this.foreign.test(text) || depth > 8) return undefined;
    const e = this.exact.get(text);
    if (e !== undefined) return e;
    // A text may carry white space or line ends around one of the forms.
    const lead = /^\s*/.exec(text)![0];
    const trail = /\s*$/.exec(text)![0];
    if (lead || trail) {
      const inner = text.slice(lead.length, text.length - trail.length);
      if (inner && inner !== text) {
        const t = this.translate(inner, depth + 1);
        if (t !== undefined) return lead + t + trail;
      }
    }
    for (const f of this.forms) {
      const m = f.re.exec(text);
      if (!m) continue;
      // A filling that is itself a text of the core (a cause, a kind) in turn; a name in quotes as it came.
      const fill = m.slice(1).map((v, i) => (f.quoted[i] ? v : this.translate(v, depth + 1)) ?? v);
      return f.text
        .replace(/\{#(\d+)\|([^|{}]*)\|([^|{}]*)\}/g, (_, n: string, one: string, other: string) => (m[Number(n)].trim() === "1" ? one : other))
        .replace(/\{#(\d+)\}/g, (_, n: string) => fill[Number(n) - 1] ?? "");
    }
    return undefined;
  }

  /** The text in the catalogue's language; unknown texts as they came. */
  text(text: string): string {
    return this.translate(text) ?? text;
  }
}

const catalogues = new Map<Language, Promise<CoreCatalogue>>();
const current = signal<CoreCatalogue | null>(null);

type Loader = (url: string) => Promise<Record<string, string>>;
let loader: Loader = async (url) => {
  const res = await fetch(url, { credentials: "same-origin" });
  if (!res.ok) throw new Error(url + ": " + res.status);
  return (await res.json()) as Record<string, string>;
};

/** For tests: where the catalogue's file comes from. */
export function setCoreCatalogueLoader(l: Loader): void {
  loader = l;
  catalogues.clear();
}

const file = (lang: Language) =>
  loader(`/locales/core/${lang}.json`).catch(() => ({}) as Record<string, string>);

/**
 * The catalogue of a language: its own forms, and the core's forms that are already in that
 * language as they are (the keys of the other language's catalogue), which pass a cause in the
 * other language under them on to the forms that translate it.
 */
export function catalogueFor(lang: Language, own: Record<string, string>, other: Record<string, string>): CoreCatalogue {
  const entries: Record<string, string> = {};
  for (const form of Object.keys(other)) entries[form] = form;
  return new CoreCatalogue(Object.assign(entries, own), FOREIGN[lang]);
}

function load(lang: Language): Promise<CoreCatalogue> {
  let p = catalogues.get(lang);
  if (!p) {
    const other = LANGUAGES.find((l) => l !== lang)!;
    p = Promise.all([file(lang), file(other)]).then(([own, theirs]) => catalogueFor(lang, own, theirs));
    catalogues.set(lang, p);
  }
  return p;
}

/** Loads the catalogue of a language. */
export async function useCoreLanguage(lang: Language): Promise<void> {
  const c = await load(lang);
  if (language.value === lang) current.value = c;
}

/** A text of the core in the page's language (a component using it is drawn again when the catalogue arrives). */
export function coreText(text: string): string;
export function coreText(text: string | null | undefined): string | null | undefined;
export function coreText(text: string | null | undefined): string | null | undefined {
  if (typeof text !== "string" || text === "") return text;
  const c = current.value;
  return c ? c.text(text) : text;
}

let started = false;

/** Follows the page's language; called once when the page starts. */
export function followLanguage(): void {
  if (started) return;
  started = true;
  setCoreTextLocaliser((s) => coreText(s));
  effect(() => {
    void useCoreLanguage(language.value);
  });
}
