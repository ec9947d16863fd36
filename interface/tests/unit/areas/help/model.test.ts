// @vitest-environment node
// The manual: both languages have the same pages, every link leads to a page and a heading that
// exist, and the search finds across pages.
import { describe, expect, it } from "vitest";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { renderMarkdown } from "../../../../src/ui/Markdown";
import { PAGES, linkTarget, search, slug } from "../../../../src/areas/help/model";

const docs = join(__dirname, "../../../../user-docs");

const languages = ["zh-CN", "en-US"];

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
});
