// The manual's reading: a page of the interface's language as it loads, and the search across
// every page after a pause in the typing. The manual's screen draws what these give.
import type { Language } from "../../stores/i18n";
import { t } from "../../stores/i18n";
import { loadPage, PAGES, search, type Hit, type PageId } from "./model";

/**
 * Reads the page into `done` (its Markdown, or null when it cannot be read). Answers the
 * cancel, for when another page is asked for before it came.
 */
export function readPage(lang: Language, page: PageId, done: (text: string | null) => void): () => void {
  let live = true;
  loadPage(lang, page)
    .then((s) => live && done(s))
    .catch(() => live && done(null));
  return () => void (live = false);
}

/** Searches every page for `query` after a pause, the hits given to `done`. Answers the cancel. */
export function searchPages(lang: Language, query: string, done: (hits: Hit[]) => void): () => void {
  let live = true;
  const timer = setTimeout(async () => {
    const pages = await Promise.all(PAGES.map(async (id) => ({ id, title: t("help.page." + id), text: await loadPage(lang, id).catch(() => "") })));
    if (live) done(search(pages, query));
  }, 150);
  return () => {
    live = false;
    clearTimeout(timer);
  };
}
