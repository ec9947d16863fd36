// @vitest-environment node
// The manual: both languages have the same pages, every link leads to a page and a heading that
// exist, the controls it names in bold are named by the program's own words, and the search
// finds across pages, by those words too.
import { describe, expect, it } from "vitest";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { renderMarkdown } from "../../../../src/ui/Markdown";
import { PAGES, linkTarget, search, slug } from "../../../../src/areas/help/model";

const docs = join(__dirname, "../../../../user-docs");

const languages = ["zh-CN", "en-US"];

const locales = join(__dirname, "../../../../locales");
const menuSource = readFileSync(join(__dirname, "../../../../../src/app/menu.cpp"), "utf8");

/** Every text the program shows in a language: its catalogues, the core's texts and the menu's labels. */
function programTexts(lang: string): Set<string> {
  const out = new Set<string>();
  const add = (v: string) => out.add(normal(v));
  for (const f of readdirSync(join(locales, lang))) for (const v of Object.values(JSON.parse(readFileSync(join(locales, lang, f), "utf8")) as Record<string, string>)) add(v);
  const core = JSON.parse(readFileSync(join(locales, "core/en-US.json"), "utf8")) as Record<string, string>;
  for (const [form, english] of Object.entries(core)) add(lang === "en-US" ? english : form);
  for (const m of menuSource.matchAll(/"([^"\n]+)"/g)) add(m[1]);
  return out;
}
const normal = (v: string) => v.toLowerCase().replace(/\s+/g, " ").replace(/(\.\.\.|…|:|：)$/, "").trim();

/** The words a page writes in bold, outside code, split at the steps of a menu path. */
function boldWords(text: string): string[] {
  const prose = text.replace(/```[\s\S]*?```/g, "").replace(/`[^`\n]*`/g, "");
  return [...prose.matchAll(/\*\*([^*]+?)\*\*/g)].flatMap((m) => m[1].split(/\s*[→›]\s*/)).map((w) => w.replace(/\s+/g, " ").trim());
}

const read = (lang: string, page: string) => readFileSync(join(docs, lang, page + ".md"), "utf8");

const headings = (text: string) => text.split("\n").filter((l) => /^#{1,3} /.test(l)).map((l) => slug(l.replace(/^#+ /, "")));

describe("the manual's pages", () => {
  it("are the page list, the same in both languages, each with one title", () => {
    for (const lang of languages) {
      expect(readdirSync(join(docs, lang)).sort()).toEqual(PAGES.map((p) => p + ".md").sort());
      for (const p of PAGES) expect(read(lang, p).split("\n").filter((l) => l.startsWith("# ")), `${lang}/${p}`).toHaveLength(1);
    }
  });

  it("link only to pages and headings that exist in their own language", () => {
    const broken: string[] = [];
    for (const lang of languages)
      for (const p of PAGES)
        for (const m of read(lang, p).matchAll(/\]\(([^)\s]+)\)/g)) {
          const href = m[1];
          if (/^https?:/.test(href)) continue;
          const target = linkTarget(href);
          if (!target || !existsSync(join(docs, lang, target.page + ".md"))) broken.push(`${lang}/${p}: ${href}`);
          else if (target.anchor && !headings(read(lang, target.page)).includes(target.anchor)) broken.push(`${lang}/${p}: ${href} (no such heading)`);
        }
    expect(broken).toEqual([]);
  });

  // Bold words that name no control: the window's parts, keys, and the headings of the list of
  // what the program does not do.
  const notControls: Record<string, string[]> = {
    "en-US": ["Menu bar", "Area bar", "Sidebar", "Work area", "Status bar", "+", "Escape", "Ctrl+Enter", "Ctrl+C", "200", "400", "404"],
    "zh-CN": ["菜单栏", "功能区栏", "侧边栏", "工作区", "状态栏", "+", "Escape", "Ctrl+Enter", "Ctrl+C", "200", "400", "404"],
  };
  it("name the controls by the words the program shows them with", () => {
    const strange: string[] = [];
    for (const lang of languages) {
      const texts = programTexts(lang);
      for (const p of PAGES) {
        if (p === "limitations") continue;
        for (const w of boldWords(read(lang, p))) if (!texts.has(normal(w)) && !notControls[lang].includes(w)) strange.push(`${lang}/${p}: ${w}`);
      }
    }
    expect(strange).toEqual([]);
  });

  it("draw no HTML of their own: markup in a page is shown as text", () => {
    for (const lang of languages)
      for (const p of PAGES) {
        const html = renderMarkdown(read(lang, p));
        const tags = new Set([...html.matchAll(/<\/?([a-z0-9]+)/g)].map((m) => m[1]));
        for (const tag of tags) expect(["h1", "h2", "h3", "p", "ul", "ol", "li", "strong", "em", "code", "pre", "a", "table", "thead", "tbody", "tr", "th", "td"], `${lang}/${p}`).toContain(tag);
      }
  });
});

describe("links and search", () => {
  it.each([
    ["influxdb-1.md", { page: "influxdb-1", anchor: "" }],
    ["./query-languages.md#flux", { page: "query-languages", anchor: "flux" }],
    ["query-languages.md#iotdb-%E8%AF%AD%E5%8F%A5", { page: "query-languages", anchor: "iotdb-语句" }],
    ["no-such-page.md", null],
    ["https://example.org/x.md", null],
    ["../etc/passwd.md", null],
  ])("%s leads to %j", (href, target) => {
    expect(linkTarget(href)).toEqual(target);
  });

  it("finds pages holding every word, titles first", () => {
    const pages = [
      { id: "monitoring" as const, title: "Monitoring", text: "# Monitoring\n\nslow queries and the system monitor" },
      { id: "system" as const, title: "Logs, fonts and windows", text: "# Logs\n\nthe system monitor is elsewhere; slow start" },
      { id: "updates" as const, title: "Updates", text: "# Updates\n\nnothing here" },
    ];
    expect(search(pages, "Monitor").map((h) => h.page)).toEqual(["monitoring", "system"]);
    expect(search(pages, "slow  queries").map((h) => h.page)).toEqual(["monitoring"]);
    expect(search(pages, "   ")).toEqual([]);
    expect(search(pages, "monitor")[0].snippet).toContain("monitor");
  });

  it.each([
    ["en-US", "share link", "object-storage"],
    ["zh-CN", "分享链接", "object-storage"],
    ["en-US", "Copy as CSV", "getting-started"],
    ["zh-CN", "复制为 CSV", "getting-started"],
    ["en-US", "quorvanta_crash", "reporting-issues"],
    ["zh-CN", "dashboards.json", "dashboards"],
  ])("in %s finds %j, the program's own words, on the page about it", (lang, words, page) => {
    const pages = PAGES.map((id) => ({ id, title: read(lang, id).split("\n")[0].replace(/^# /, ""), text: read(lang, id) }));
    expect(search(pages, words).map((h) => h.page)).toContain(page);
  });
});
