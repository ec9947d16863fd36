// The help screen: a page drawn, its links followed.
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { setDocsFetcher } from "../../../../src/areas/help/model";
import { HelpScreen } from "../../../../src/areas/help/HelpScreen";
import { signal } from "@preact/signals";
import type { Tab } from "../../../../src/stores/tabs";

describe("the help screen", () => {
  it("draws a page's raw HTML as text and follows a link to another page", async () => {
    setDocsFetcher(async (url) =>
      url.endsWith("/getting-started.md") ? "# Start\n\n<img src=x onerror=alert(1)> [next](updates.md)" : "# Updates page\n\nnew versions",
    );
    const tab = { params: signal<Record<string, unknown>>({}) } as unknown as Tab;
    const host = document.createElement("div");
    document.body.appendChild(host);
    await act(async () => render(<HelpScreen tab={tab} />, host));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(host.querySelector("article h1")?.textContent).toBe("Start");
    expect(host.querySelector("article img")).toBeNull();
    expect(host.querySelector("article")?.textContent).toContain("<img src=x onerror=alert(1)>");
    await act(async () => host.querySelector<HTMLAnchorElement>("article a")!.click());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(tab.params.value.page).toBe("updates");
    expect(host.querySelector("article h1")?.textContent).toBe("Updates page");
    render(null, host);
  });
});
