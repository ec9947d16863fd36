// The core writes its own texts (errors, outcomes, advice, names of its templates) in Chinese.
// This catalogue (/locales/core/<lang>.json) holds each fixed form the core sends, keyed by the
// core's text with numbered placeholders ("查询执行失败: {1}"), and the same form in the page's
// language. A text the core sends is matched against the forms and shown in the page's
// language; what filled a placeholder (a server's cause, a name, a number) stays as it came,
// except that a filling that is itself one of the core's texts (a cause under a cause, a kind)
// is translated in turn; a filling in quotes (a name) never is. A text the catalogue does not
// know is shown as it came.
import { effect, signal } from "@preact/signals";
import { setCoreTextLocaliser } from "../core/channel";
import { language, type Language } from "./i18n";

/** The language the core writes its texts in: its forms are shown as they are. */
const CORE_LANGUAGE: Language = "zh-CN";
const CJK = /[\u3400-\u9fff\uff01-\uff5e\u3000-\u303f]/;

interface Form {
  re: RegExp;
  /** The translation, with {n} for the n-th filling of the pattern. */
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
  if (!CJK.test(literals.join(""))) return null;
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
  translated = translated.replace(/\{(\d+)\}/g, (m, n: string) => (byPosition.has(Number(n)) ? `{#${byPosition.get(Number(n))}}` : m));
  return { re: new RegExp("^" + source + "$"), text: translated, slots, quoted, weight: literals.join("").length, open: slots > 0 };
}

export class CoreCatalogue {
  private readonly forms: Form[] = [];
  private readonly exact = new Map<string, string>();

  constructor(entries: Record<string, string>) {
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
    if (!CJK.test(text) || depth > 8) return undefined;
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
      return f.text.replace(/\{#(\d+)\}/g, (_, n: string) => fill[Number(n) - 1] ?? "");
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

function load(lang: Language): Promise<CoreCatalogue> {
  let p = catalogues.get(lang);
  if (!p) {
    p = loader(`/locales/core/${lang}.json`)
      .catch(() => ({}))
      .then((entries) => new CoreCatalogue(entries));
    catalogues.set(lang, p);
  }
  return p;
}

/** Loads the catalogue of a language (none needed for the core's own). */
export async function useCoreLanguage(lang: Language): Promise<void> {
  if (lang === CORE_LANGUAGE) {
    current.value = null;
    return;
  }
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
