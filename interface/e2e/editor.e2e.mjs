// The query editor against the real core and a Debian influxd with authentication on: a
// statement typed fast and sent with Ctrl+Enter runs whole, text still being composed by an
// input method included; names of the connection are offered by their place in the statement;
// Escape asks to stop. Controls are found by role and name only.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, iotdbConnection, openPage, saveConnections, screenshot, setLanguage, stepWithScreenshot, until, v2Connection } from "./lib.mjs";

const it = stepWithScreenshot("failed-editor-", { timeout: 90000, escape: true });
const database = env("QV_INFLUX_DATABASE");

describe("the query editor in English", () => {
  let browser;
  let page;
  let editor;
  before(async () => {
    await setLanguage("en-US");
    await saveConnections([influxConnection("influx-1"), { ...v2Connection("influx-2"), defaultQueryLanguage: "flux" }, iotdbConnection("iotdb")], ["influx-1"]);
    ({ browser, page } = await openPage("browser-editor", { timeout: 20000, step: it }));
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "New query" }).first().click();
    editor = page.getByRole("textbox", { name: "Query editor" }).first();
    await editor.waitFor();
    const field = page.getByRole("toolbar", { name: "Query toolbar" }).getByRole("combobox", { name: "Database" });
    await field.fill(database);
    await field.press("Tab");
  });
  after(async () => {
    if (browser) {
      assert.deepEqual(browser.refusals(), []);
      await browser.close();
    }
  });

  const clear = async () => {
    await editor.focus();
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Delete");
  };
  const history = async () => (await call("get_query_history", { limit: 1000 })).map((h) => h.query);
  const ran = (statement) => until(async () => (await history()).includes(statement), `"${statement}" in the history`, 20000);

  it("runs the whole statement typed at 10 ms a key and sent with Ctrl+Enter", async () => {
    for (const statement of [`SELECT * FROM "${database}".."cpu" WHERE host = 'b' LIMIT 1`, `SELECT mean(usage) FROM cpu WHERE host != 'a'`]) {
      await clear();
      // Completion stays out of the way: its choices are taken with Enter, not Ctrl+Enter.
      await page.keyboard.type(statement, { delay: 10 });
      await page.keyboard.press("Control+Enter");
      await ran(statement);
    }
    const cut = (await history()).filter((q) => /^SELECT (\*|mean)/.test(q) && !q.endsWith("LIMIT 1") && !q.endsWith("'a'"));
    assert.deepEqual(cut, []);
  });

  it("runs the text an input method is still composing", async () => {
    await clear();
    await page.keyboard.type("SELECT usage FROM ", { delay: 10 });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Input.imeSetComposition", { text: "cpu", selectionStart: 3, selectionEnd: 3 });
    await page.keyboard.press("Control+Enter");
    await ran("SELECT usage FROM cpu");
    await cdp.detach();
  });

  const offered = async () => {
    const list = page.getByRole("listbox").first();
    await list.waitFor();
    return (await list.getByRole("option").allInnerTexts()).map((s) => s.trim());
  };
  const offers = (want, what) => until(async () => ((await offered()).some((o) => o.startsWith(want)) ? true : (await offered()).join(", ")), what);
  // The list follows the typing a moment later: waited for until it leads with `want`.
  const leads = (want, what) => until(async () => ((await offered())[0]?.startsWith(want) ? true : (await offered()).join(", ")), what);

  it("offers the connection's names by their place in the statement", async () => {
    await clear();
    await page.keyboard.type("SELECT * FROM c", { delay: 20 });
    await offers("cpu", "cpu after FROM c");
    await leads("cpu", "cpu first after FROM c");
    await screenshot(page, "en-US-editor-measurements");

    await page.keyboard.type("pu WHERE ho", { delay: 20 });
    await offers("host", "host after WHERE ho");
    await leads("host", "host first after WHERE ho");

    await page.keyboard.type("st = '", { delay: 20 });
    await page.keyboard.press("Control+Space");
    // The tag's values lead the list, before the keywords.
    await until(async () => {
      const o = await offered();
      return o[0]?.startsWith("a") && o[1]?.startsWith("b") ? true : o.join(", ");
    }, "the values of host");

    // Before FROM is written, the fields of the tab's database.
    await clear();
    await page.keyboard.type("SELECT us", { delay: 20 });
    await leads("usage", "usage first after SELECT us with no FROM yet");

    await clear();
    await page.keyboard.type("SELECT us FROM cpu", { delay: 20 });
    for (let i = 0; i < " FROM cpu".length; i++) await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Control+Space");
    await offers("usage", "usage after SELECT us");
    await leads("usage", "usage first after SELECT us");

    // A chosen name goes into the statement (the list takes no key in its first moments).
    await page.waitForTimeout(300);
    await page.keyboard.press("Enter");
    await until(async () => (await editor.innerText()).includes("SELECT usage FROM cpu"), "the chosen field in the text");
    await page.keyboard.press("Escape");
  });

  const newTabOn = async (name, id) => {
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name, exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "New query" }).first().click();
    const target = page.getByRole("toolbar", { name: "Query toolbar" }).getByRole("combobox", { name: "Connection" });
    await until(async () => (await target.inputValue()) === id, `a tab on ${name}`);
    await editor.waitFor();
  };

  it("offers buckets in Flux and the levels of IoTDB paths", async () => {
    await newTabOn("fake 2.x", "influx-2");
    await clear();
    await page.keyboard.type('from(bucket: "qv', { delay: 20 });
    await offers(env("QV_V2_BUCKET"), "the bucket in Flux");

    await newTabOn("fake iotdb", "iotdb");
    await clear();
    await page.keyboard.type("SELECT * FROM root.", { delay: 20 });
    await page.keyboard.press("Control+Space");
    await until(async () => {
      const o = await offered();
      return o.some((x) => x.startsWith("sg")) && o.some((x) => x.startsWith("ln")) ? true : o.join(", ");
    }, "the storage groups under root");
    await page.keyboard.type("sg.d", { delay: 20 });
    await offers("d1", "the device under root.sg");
    await clear();
    await page.keyboard.type("SELECT s FROM root.sg.d1", { delay: 20 });
    for (let i = 0; i < " FROM root.sg.d1".length; i++) await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Control+Space");
    await until(async () => {
      const o = await offered();
      return ["s1", "s2", "s3"].every((n) => o.some((x) => x.startsWith(n))) ? true : o.join(", ");
    }, "the series of root.sg.d1");
    await screenshot(page, "en-US-editor-iotdb-paths");
    await page.keyboard.press("Escape");
  });

  it("asks the tab to stop on Escape", async () => {
    // The run is held in the page until its request is abandoned; a stop abandons it.
    await page.evaluate(() => {
      window.__stops = 0;
      window.__fetch = window.fetch;
      window.fetch = (input, init) => {
        if (!String(input).includes("/ipc/execute_query")) return window.__fetch(input, init);
        return new Promise((_, reject) =>
          init?.signal?.addEventListener("abort", () => {
            window.__stops++;
            reject(new DOMException("The user aborted a request.", "AbortError"));
          }),
        );
      };
    });
    try {
      await clear();
      await page.keyboard.type("SELECT * FROM cpu", { delay: 10 });
      await page.keyboard.press("Control+Enter");
      await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
      await page.keyboard.type(" WHERE", { delay: 10 });
      await page.keyboard.press("Escape"); // closes the completion list
      await page.keyboard.press("Escape");
      await until(() => page.evaluate(() => window.__stops >= 1), "a stop asked for");
    } finally {
      await page.evaluate(() => (window.fetch = window.__fetch));
    }
  });
});
