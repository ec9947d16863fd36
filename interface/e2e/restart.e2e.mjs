// After the program restarted on the same home: the connections made before are all there.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { openPage } from "./lib.mjs";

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
});
