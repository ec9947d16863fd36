// Labels the page draws from what the core answers: a record's members by the catalogue's
// names, a server's own column names as they are, times on charts in the page's locale.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { setCatalogueLoader, useLanguage } from "../../src/stores/i18n";
import { KeyValues } from "../../src/areas/admin/common";
import { timeTicks } from "../../src/ui/chartAxes";

vi.hoisted(() => {
  // the settings store follows the system's colour scheme when it loads
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

const locales = join(__dirname, "../../locales");
const LATIN = /[A-Za-z]/;

describe("labels in the page's language", () => {
  let host: HTMLElement;
  beforeEach(() => {
    setCatalogueLoader(async (url) => JSON.parse(readFileSync(join(locales, url.replace("/locales/", "")), "utf8")));
    host = document.createElement("div");
    document.body.append(host);
  });
  afterEach(() => {
    render(null, host);
    host.remove();
  });

  it.each([
    ["zh-CN", ["连接", "存储组数", "时间序列数", "版本"], "Version: 1.3.0, BuildInfo: abc"],
    ["en-US", ["Connection", "Storage groups", "Timeseries", "Version"], "Version: 1.3.0, BuildInfo: abc"],
  ])("a record of the core reads by the catalogue's names in %s, a server's rows as name: value", async (lang, heads, version) => {
    await useLanguage(lang as "zh-CN" | "en-US");
    const answer = { connection_id: "c1", storage_group_count: 3, timeseries_count: 12, version: [{ Version: "1.3.0", BuildInfo: "abc" }] };
    render(<KeyValues label="server" value={answer} />, host);
    expect([...host.querySelectorAll("th")].map((x) => x.textContent)).toEqual(heads);
    expect([...host.querySelectorAll("td")].map((x) => x.textContent)).toEqual(["c1", "3", "12", version]);
  });

  it("writes chart times in Chinese without English words, to the millisecond in the legend", () => {
    const day = Date.UTC(2026, 0, 5, 15, 4, 5) / 1000;
    for (const span of [1, 600, 2 * 86400, 60 * 86400]) expect(timeTicks([day, day + span], "zh-CN", span).join(" ")).not.toMatch(LATIN);
    // The legend writes one instant as the ticks of a zero span do: to the millisecond.
    expect(timeTicks([day + 0.25], "zh-CN", 0)[0]).toMatch(/\.250/);
    expect(timeTicks([day], "zh-CN", 0)[0]).not.toMatch(LATIN);
  });
});
