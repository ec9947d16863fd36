// Markdown shown as text: release notes and help pages come from outside the page's own code, so
// raw HTML in them is escaped, and links open only when they are http(s) or lead within the page.
import MarkdownIt from "markdown-it";
import { useMemo } from "preact/hooks";

const md = new MarkdownIt({ html: false, linkify: false, typographer: false });
md.validateLink = (url: string) => /^(https?:|#|\/|\.\/|[\w.-]+\.md(#.*)?$)/i.test(url.trim());
const defaultLink = md.renderer.rules.link_open ?? ((tokens, i, opts, _env, self) => self.renderToken(tokens, i, opts));
md.renderer.rules.link_open = (tokens, i, opts, env, self) => {
  const href = tokens[i].attrGet("href") ?? "";
  if (/^https?:/i.test(href)) {
    tokens[i].attrSet("target", "_blank");
    tokens[i].attrSet("rel", "noopener noreferrer");
  }
  return defaultLink(tokens, i, opts, env, self);
};

/** The HTML of a Markdown text with every raw tag escaped. */
export function renderMarkdown(text: string): string {
  return md.render(text);
}

/**
 * A Markdown text drawn in a container. `onLink` receives clicks on links that are not
 * http(s), so a help viewer can follow its own pages.
 */
export function Markdown(p: { text: string; class?: string; label?: string; onLink?: (href: string) => void }) {
  const html = useMemo(() => renderMarkdown(p.text), [p.text]);
  const click = (e: MouseEvent) => {
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    const href = a.getAttribute("href") ?? "";
    if (/^https?:/i.test(href)) return;
    e.preventDefault();
    p.onLink?.(href);
  };
  return <div class={"markdown " + (p.class ?? "")} aria-label={p.label} onClick={click} dangerouslySetInnerHTML={{ __html: html }} />;
}
