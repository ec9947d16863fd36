// The user manual: the page list, one page drawn from its Markdown, links between pages, and a
// search across every page of the interface's language.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { language, t, type Language } from "../../stores/i18n";
import { shortcutName, shortcuts } from "../../stores/settings";
import type { Tab } from "../../stores/tabs";
import { Markdown } from "../../ui/Markdown";
import { isPage, linkTarget, PAGES, slug, type Hit, type PageId } from "./model";
import { readPage, searchPages } from "./state";

function LiveShortcuts() {
  const list = shortcuts.value;
  if (list.length === 0) return null;
  return (
    <table class="sys-table shortcuts" aria-label={t("help.current")}>
      <caption>{t("help.current")}</caption>
      <tbody>
        {list.map((s) => (
          <tr key={s.id}>
            <td>{shortcutName(s)}</td>
            <td>
              <kbd>{s.keys.join("+")}</kbd>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** The search across the manual and the hits it found. */
function HelpSearch(p: { lang: Language; onOpen: (page: PageId) => void }) {
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<Hit[] | null>(null);
  useEffect(() => {
    const q = query.trim();
    if (!q) return setHits(null);
    return searchPages(p.lang, q, setHits);
  }, [query, p.lang]);
  return (
    <>
      <div class="field">
        <label for="help-search">{t("help.search")}</label>
        <input id="help-search" type="search" value={query} spellcheck={false} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      </div>
      {hits !== null && (
        <section aria-label={t("help.results")}>
          {hits.length === 0 && <p class="empty-state">{t("help.noResults")}</p>}
          <ul class="help-hits">
            {hits.map((h) => (
              <li key={h.page}>
                <button type="button" class="link" onClick={() => p.onOpen(h.page)}>
                  {h.title}
                </button>
                <small class="hint">{h.snippet}</small>
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

/** The manual's pages, the one shown marked. */
function PageList(p: { page: PageId; onOpen: (page: PageId) => void }) {
  return (
    <nav aria-label={t("help.pages")}>
      <ul class="help-pages">
        {PAGES.map((id) => (
          <li key={id}>
            <button type="button" class="link" aria-current={id === p.page ? "page" : undefined} onClick={() => p.onOpen(id)}>
              {t("help.page." + id)}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

export function HelpScreen({ tab }: { tab: Tab }) {
  const lang = language.value;
  const raw = String(tab.params.value.page ?? "");
  const page: PageId = isPage(raw) ? raw : "getting-started";
  const anchor = String(tab.params.value.anchor ?? "");
  const [text, setText] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const body = useRef<HTMLDivElement>(null);

  const go = (p: PageId, a = "") => (tab.params.value = { ...tab.params.value, page: p, anchor: a });

  useEffect(() => {
    setFailed(false);
    return readPage(lang, page, (s) => (setText(s), setFailed(s === null)));
  }, [lang, page]);

  // Headings get the ids the links name; the page opens at its anchor.
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    for (const h of el.querySelectorAll<HTMLElement>("h1, h2, h3")) h.id = "help-" + slug(h.textContent ?? "");
    const target = anchor ? el.querySelector<HTMLElement>("#" + CSS.escape("help-" + anchor)) : null;
    if (target) target.scrollIntoView?.({ block: "start" });
    else el.scrollTop = 0;
  }, [text, anchor]);

  const follow = (href: string) => {
    if (href.startsWith("#")) return go(page, linkTarget(page + ".md" + href)?.anchor ?? "");
    const target = linkTarget(href);
    if (target) go(target.page, target.anchor);
  };

  return (
    <div class="help">
      <aside class="help-side">
        <HelpSearch lang={lang} onOpen={(id) => go(id)} />
        <PageList page={page} onOpen={(id) => go(id)} />
      </aside>
      <article class="help-body" aria-label={t("help.page." + page)} ref={body}>
        {failed && <p class="error-text">{t("help.loadFailed")}</p>}
        {text !== null && <Markdown text={text} onLink={follow} />}
        {page === "shortcuts" && <LiveShortcuts />}
      </article>
    </div>
  );
}
