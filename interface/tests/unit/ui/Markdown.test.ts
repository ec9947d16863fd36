import { describe, expect, it } from "vitest";
import { renderMarkdown } from "../../../src/ui/Markdown";

describe("renderMarkdown", () => {
  it.each([
    ["<script>alert(1)</script>", "&lt;script&gt;"],
    ["<img src=x onerror=alert(1)>", "&lt;img"],
    ["[x](javascript:alert(1))", "[x](javascript:alert(1))"],
    ["[x](data:text/html,hi)", "[x](data:text/html,hi)"],
  ])("escapes what could run: %s", (input, shown) => {
    const html = renderMarkdown(input);
    expect(html).toContain(shown);
    expect(html).not.toMatch(/<script|<img|href="javascript|href="data/);
  });

  it("keeps headings, lists, code and safe links", () => {
    const html = renderMarkdown("# Title\n\n- one\n- `two`\n\n[notes](https://example.org/x) [page](queries.md#influxql)");
    expect(html).toContain("<h1>Title</h1>");
    expect(html).toContain("<code>two</code>");
    expect(html).toContain('href="https://example.org/x" target="_blank" rel="noopener noreferrer"');
    expect(html).toContain('href="queries.md#influxql"');
  });
});
