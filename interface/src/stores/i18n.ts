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
}

const loaded = new Map<Language, Promise<Record<string, Record<string, string>>>>();

function loadAll(lang: Language): Promise<Record<string, Record<string, string>>> {
  let p = loaded.get(lang);
  if (!p) {
    p = Promise.all(AREAS.map((a) => loader(`/locales/${lang}/${a}.json`).catch(() => ({})))).then((parts) => {
      const out: Record<string, Record<string, string>> = {};
      AREAS.forEach((a, i) => (out[a] = parts[i]));
      return out;
    });
    loaded.set(lang, p);
  }
  return p;
}

/** Starts fetching the catalogues of the languages, before the settings say which one is wanted. */
export function preloadCatalogues(): void {
  for (const l of LANGUAGES) void loadAll(l);
}

/** Loads the catalogues of a language and makes it the page's language. */
export async function useLanguage(lang: Language): Promise<void> {
  const cats = await loadAll(lang);
  catalogues.value = cats;
  language.value = lang;
  if (typeof document !== "undefined") document.documentElement.lang = lang;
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
  const text = (params?.n === 1 ? cat?.[name + "_one"] : undefined) ?? cat?.[name];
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
