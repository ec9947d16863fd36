// The user documentation: Markdown pages under /user-docs/<language>/, in the order of the page
// list, fetched once per language, searched across pages.
import type { Language } from "../../stores/i18n";

export const PAGES = [
  "getting-started",
  "influxdb-1",
  "influxdb-2",
  "influxdb-3",
  "iotdb",
  "object-storage",
  "query-languages",
  "import-export",
  "administration",
  "dashboards",
  "monitoring",
  "extensions",
  "updates",
  "system",
  "shortcuts",
  "limitations",
  "command-channel",
  "reporting-issues",
] as const;
export type PageId = (typeof PAGES)[number];

export function isPage(id: string): id is PageId {
  return (PAGES as readonly string[]).includes(id);
}

type Fetcher = (url: string) => Promise<string>;
let fetcher: Fetcher = async (url) => {
  const res = await fetch(url, { credentials: "same-origin" });
  if (!res.ok) throw new Error(url + ": " + res.status);
  return res.text();
};

export function setDocsFetcher(f: Fetcher): void {
  fetcher = f;
  cache.clear();
}

const cache = new Map<string, Promise<string>>();

export function loadPage(lang: Language, id: PageId): Promise<string> {
  const key = lang + "/" + id;
  let p = cache.get(key);
  if (!p) {
    p = fetcher(`/user-docs/${lang}/${id}.md`);
    p.catch(() => cache.delete(key));
    cache.set(key, p);
  }
  return p;
}

/** Where a link of a page leads: another page and a heading in it, or nothing of ours. */
export function linkTarget(href: string): { page: PageId; anchor: string } | null {
  let text = href.trim();
  try {
    text = decodeURIComponent(text);
  } catch {
    // kept as written
  }
  const m = /^(?:\.\/)?([\w-]+)\.md(?:#([\p{L}\p{N}_-]+))?$/u.exec(text);
  if (m && isPage(m[1])) return { page: m[1], anchor: m[2] ?? "" };
  return null;
}

/** The anchor id of a heading's text, as the links of the pages write them. */
export function slug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s-]/gu, "")
    .replace(/\s+/g, "-");
}

export interface Hit {
  page: PageId;
  title: string;
  snippet: string;
  score: number;
}

/** Pages holding every word of the query (any case), titles and headings counting most. */
export function search(pages: { id: PageId; title: string; text: string }[], query: string): Hit[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [];
  const hits: Hit[] = [];
  for (const p of pages) {
    const body = p.text.toLowerCase();
    const title = p.title.toLowerCase();
    if (!words.every((w) => body.includes(w) || title.includes(w))) continue;
    const headings = p.text.split("\n").filter((l) => l.startsWith("#")).join("\n").toLowerCase();
    let score = 0;
    for (const w of words) score += (title.includes(w) ? 10 : 0) + (headings.includes(w) ? 4 : 0) + Math.min(5, body.split(w).length - 1);
    const at = body.indexOf(words[0]);
    const from = Math.max(0, at - 50);
    const snippet = (from > 0 ? "…" : "") + p.text.slice(from, from + 140).replace(/[#*`>\n|]+/g, " ").replace(/\s+/g, " ").trim() + "…";
    hits.push({ page: p.id, title: p.title, snippet: at >= 0 ? snippet : "", score });
  }
  return hits.sort((a, b) => b.score - a.score);
}
