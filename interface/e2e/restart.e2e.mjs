// After the program restarted on the same home: the connections made before are all there, and
// so are the tabs, the history and the saved queries.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { call, env, openPage, until } from "./lib.mjs";

const database = env("QV_INFLUX_DATABASE");

describe("after a restart", () => {
  let browser;
  let page;
  before(async () => {
    ({ browser, page } = await openPage("browser-restart"));
  });
  after(async () => browser && (await browser.close()));

  it("lists the connections saved before", async () => {
    const tree = page.getByRole("tree").first();
    for (const name of [/local influxd/, /fake 2\.x/, /local store/])
      await tree.getByRole("treeitem", { name }).first().waitFor();
    assert.deepEqual(browser.refusals(), []);
  });

  it("reopens the query tab with its text, says its connection is not connected and connects it", async () => {
    // The tab the page shows is the last one the core kept (the kept active one was the
    // settings tab, which is not kept).
    const kept = (await call("get_workspace_tabs")).filter((t) => t.tab_type === "query");
    assert.ok(kept.length > 0, "a query tab was kept");
    const tab = kept[kept.length - 1];
    assert.ok(tab.content.includes(`"${database}"."autogen"."cpu"`), JSON.stringify(kept));
    const editor = page.getByRole("tabpanel").getByRole("textbox", { name: "查询编辑器", exact: true });
    await until(async () => (await editor.innerText()).trim() === tab.content.trim(), "the tab's text");
    const banner = page.locator("[data-tab-connection]");
    await banner.getByText("此标签页的连接“local influxd”未连接。").waitFor();
    await banner.getByRole("button", { name: "立即连接", exact: true }).click();
    await banner.waitFor({ state: "hidden" });
    await editor.click();
    await page.keyboard.press("Control+Enter");
    await page.getByRole("status").getByText(/\d+ 行/).first().waitFor();
  });

  it("keeps the history and the saved queries", async () => {
    const saved = await call("get_saved_queries");
    assert.ok(saved.some((q) => q.name === "usage count"), JSON.stringify(saved));
    const history = await call("get_query_history", { limit: 1000 });
    assert.ok(history.some((h) => h.query.startsWith(`SELECT count("usage")`)), JSON.stringify(history.map((h) => h.query)));
  });
});
