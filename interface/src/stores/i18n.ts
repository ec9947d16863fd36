// The interface language and its message catalogues (/locales/<lang>/<area>.json).
import { signal, computed } from "@preact/signals";

export const LANGUAGES = ["zh-CN", "en-US"] as const;
export type Language = (typeof LANGUAGES)[number];
export const AREAS = [
  "common",
  "app",
  "connections",
  "tree",
  "query",
  "settings",
  "storage",
  "transfer",
  "admin",
  "monitoring",
  "dashboards",
  "extensions",
  "updates",
  "system",
  "help",
] as const;

export const language = signal<Language>("zh-CN");
const catalogues = signal<Record<string, Record<string, string>>>({});

export function normaliseLanguage(v: unknown): Language {
  return v === "en-US" ? "en-US" : "zh-CN";
}

type Loader = (url: string) => Promise<Record<string, string>>;
let loader: Loader = async (url) => {
  const res = await fetch(url, { credentials: "same-origin" });
  if (!res.ok) throw new Error(url + ": " + res.status);
  return (await res.json()) as Record<string, string>;
};

export function setCatalogueLoader(l: Loader): void {
  loader = l;
  loaded.clear();
}

/** The areas the first screen (the connections list and the work area around it) shows. */
export const FIRST_AREAS: readonly string[] = ["common", "app", "connections", "tree"];

const loaded = new Map<string, Promise<Record<string, string>>>();

function loadArea(lang: Language, area: string): Promise<Record<string, string>> {
  const key = lang + "/" + area;
  let p = loaded.get(key);
  if (!p) {
    p = loader(`/locales/${lang}/${area}.json`).catch(() => ({}));
    loaded.set(key, p);
  }
  return p;
}

async function loadAreas(lang: Language, areas: readonly string[]): Promise<Record<string, Record<string, string>>> {
  const parts = await Promise.all(areas.map((a) => loadArea(lang, a)));
  const out: Record<string, Record<string, string>> = {};
  areas.forEach((a, i) => (out[a] = parts[i]));
  return out;
}

const REMEMBERED = "quorvanta.language";

/** The language the page had last time (kept by the browser), before the settings answer. */
export function rememberedLanguage(): Language | null {
  try {
    const v = typeof localStorage !== "undefined" ? localStorage.getItem(REMEMBERED) : null;
    return v ? normaliseLanguage(v) : null;
  } catch {
    return null;
  }
}

/**
 * Starts fetching the first screen's catalogues of the language the page had last time, while
 * the settings that say which one is wanted are on their way. Nothing of the other language.
 */
export function preloadCatalogues(): void {
  const lang = rememberedLanguage();
  if (lang) for (const a of FIRST_AREAS) void loadArea(lang, a);
}

function show(lang: Language, cats: Record<string, Record<string, string>>): void {
  catalogues.value = cats;
  language.value = lang;
  if (typeof document !== "undefined") document.documentElement.lang = lang;
  try {
    if (typeof localStorage !== "undefined") localStorage.setItem(REMEMBERED, lang);
  } catch {
    // a page without storage guesses again next time
  }
}

/** Loads the catalogues of a language and makes it the page's language. */
export async function useLanguage(lang: Language): Promise<void> {
  show(lang, await loadAreas(lang, AREAS));
}

/**
 * Makes a language the page's once the first screen's catalogues are in, and fetches the other
 * areas' after (their screens open later). Resolves when the first screen can be drawn.
 */
export async function useLanguageFirst(lang: Language): Promise<void> {
  show(lang, await loadAreas(lang, FIRST_AREAS));
  const rest = AREAS.filter((a) => !FIRST_AREAS.includes(a));
  complete = loadAreas(lang, rest).then((more) => {
    if (language.value === lang) catalogues.value = { ...catalogues.value, ...more };
  });
}

let complete: Promise<void> = Promise.resolve();

/**
 * Settles once every area's catalogue of the page's language is in: screens that write a text
 * once when they are made (the editor's name) are made after it.
 */
export function cataloguesComplete(): Promise<void> {
  return complete;
}

/**
 * The text of "area.key", with {name} placeholders filled. A missing key shows as itself. With
 * `n` equal to 1, a "key_one" text is taken where the catalogue has one ("1 row").
 */
export function t(key: string, params?: Record<string, string | number>): string {
  const dot = key.indexOf(".");
  const area = key.slice(0, dot);
  const cat = catalogues.value[area];
  const name = key.slice(dot + 1);
  // a count written for people ("1,000") is a count too
  const one = params !== undefined && (params.n === 1 || params.n === "1");
  const text = (one ? cat?.[name + "_one"] : undefined) ?? cat?.[name];
  if (text === undefined) return key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

/** True when the catalogue holds the key (for optional translations of core texts). */
export function has(key: string): boolean {
  const dot = key.indexOf(".");
  return catalogues.value[key.slice(0, dot)]?.[key.slice(dot + 1)] !== undefined;
}

export const ready = computed(() => Object.keys(catalogues.value).length > 0);
