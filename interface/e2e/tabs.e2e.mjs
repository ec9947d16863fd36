// Query tabs in Chromium against the real core, a Debian influxd, the project's 2.x server and
// its IoTDB server: Run all stopped within two seconds while the server holds its answer, each
// statement with its state and the outcome kept once the dialog is closed; a tab given its
// connection afterwards runs where that connection's statements run; after Ctrl+N the keys go
// to the new editor; the completion list goes away on Run and offers no keywords inside a
// quoted literal; a click on a tab at the strip's right end chooses it; IoTDB tabs have the time
// range, a device's Select and New query, `time` after WHERE, and Detect answers fast with the
// server's version.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, eventsOpen, influxConnection, iotdbConnection, openPage, saveConnections, screenshot, setLanguage, stepWithScreenshot, typeQuery, until, v2Connection } from "./lib.mjs";

const it = stepWithScreenshot("failed-tabs-", { timeout: 120000, escape: true });
const database = env("QV_INFLUX_DATABASE");
const bucket = env("QV_V2_BUCKET");
const v2Port = env("QV_V2_PORT");

async function v2Control(body) {
  const res = await fetch(`http://127.0.0.1:${v2Port}/__control`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  assert.equal(res.status, 200, await res.text());
}
async function v2Requests(path) {
  const res = await fetch(`http://127.0.0.1:${v2Port}/__requests`);
  return (await res.json()).filter((r) => r.path === path);
}

const panel = (page) => page.getByRole("tabpanel");
const history = async () => (await call("get_query_history", { limit: 1000 })).map((h) => h.query);

describe("query tabs in English", () => {
  let browser;
  let page;
  const tree = () => page.getByRole("tree", { name: "Connections" });

  /** A new tab on the connection named, from the tree and the New query button. */
  const openTabOn = async (name) => {
    await tree().getByRole("treeitem", { name: new RegExp(name), level: 1 }).first().click();
    await page.getByRole("button", { name: "New query", exact: true }).first().click();
    await panel(page).getByRole("textbox", { name: "Query editor" }).waitFor();
  };

  before(async () => {
    await setLanguage("en-US");
    await saveConnections(
      [influxConnection("local"), { ...v2Connection("v2"), defaultQueryLanguage: "flux", v2Config: { ...v2Connection("v2").v2Config, bucket } }, { ...iotdbConnection("iotdb"), database: "root.sg" }],
      ["local", "v2", "iotdb"],
    );
    ({ browser, page } = await openPage("browser-tabs", { timeout: 20000, step: it }));
    await eventsOpen(page);
  });
  after(async () => {
    await v2Control({ clear_faults: true }).catch(() => undefined);
    if (browser) {
      assert.deepEqual(browser.refusals(), []);
      await browser.close();
    }
  });

  it("gives a tab that gets its connection afterwards the connection's database or bucket", async () => {
    // Nothing chosen in the tree: the tab starts without a connection.
    await page.getByRole("button", { name: "New query", exact: true }).first().click();
    const toolbar = panel(page).getByRole("toolbar", { name: "Query toolbar" });
    assert.equal(await toolbar.getByRole("combobox", { name: "Connection" }).inputValue(), "");
    for (const [id, target] of [["v2", bucket], ["local", database]]) {
      await toolbar.getByRole("combobox", { name: "Connection" }).selectOption(id);
      await until(async () => (await toolbar.getByRole("combobox", { name: "Database" }).inputValue()) === target, `the tab on ${target}`);
    }
    await typeQuery(page, "SELECT usage FROM cpu");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await until(async () => (await panel(page).getByRole("grid", { name: "Results" }).getByRole("row").count()) > 1, "the rows of cpu without naming the database");
    assert.equal(await panel(page).locator(".query-error").count(), 0);
  });

  it("puts the keys typed after Ctrl+N into the new tab's editor, and Ctrl+Enter runs them", async () => {
    await tree().getByRole("treeitem", { name: /local influxd/, level: 1 }).click();
    const before = await page.getByRole("tab").count();
    await page.keyboard.press("Control+N");
    await until(async () => (await page.getByRole("tab").count()) === before + 1, "the new tab");
    const statement = "SELECT count(usage) FROM cpu";
    const editor = panel(page).getByRole("textbox", { name: "Query editor" });
    await until(() => editor.evaluate((e) => e.contains(document.activeElement)), "the focus in the new editor");
    await page.keyboard.type(statement, { delay: 15 });
    await until(async () => (await editor.innerText()).includes(statement), "the typed text in the new editor");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+Enter");
    await until(async () => (await history()).includes(statement), "the typed statement run");
  });

  it("closes the completion list on Run, and offers no keywords inside a quoted literal", async () => {
    const editor = panel(page).getByRole("textbox", { name: "Query editor" });
    const list = page.getByRole("listbox");
    await typeQuery(page, "");
    await page.keyboard.type("SELECT * FROM c", { delay: 20 });
    await list.first().waitFor();
    await page.keyboard.press("Control+Enter");
    await until(async () => (await history()).includes("SELECT * FROM c"), "the statement run");
    // The run answered and the list is gone, also after the answer is drawn.
    await until(() => panel(page).getByRole("button", { name: "Run", exact: true }).isEnabled(), "the run's answer");
    await list.first().waitFor({ state: "detached" });

    await typeQuery(page, "");
    await page.keyboard.type("SELECT * FROM cpu WHERE host = 'se", { delay: 20 });
    await page.keyboard.press("Control+Space");
    // Only names the server holds could fit here (none begins with "se"): no keyword is offered.
    const keywords = ["SELECT", "SERIES", "SET", "SHOW"];
    const offered = async () => ((await list.count()) ? (await list.first().getByRole("option").allInnerTexts()).map((s) => s.trim()) : []);
    await until(async () => (await offered()).length === 0 || (await offered()).every((o) => !keywords.some((k) => o.startsWith(k))), "no keyword in the literal");
    assert.deepEqual((await offered()).filter((o) => keywords.some((k) => o.startsWith(k))), []);
    await page.keyboard.press("Escape");
    await editor.press("Control+A");
    await editor.press("Delete");
  });

  it("chooses the tab clicked at the right end of a strip that scrolls", async () => {
    for (let i = 0; i < 14; i++) await openTabOn("local influxd");
    const strip = page.getByRole("tablist", { name: "Workspace tabs" });
    await strip.evaluate((e) => (e.scrollLeft = 0));
    // The tab the strip's right edge cuts.
    const cut = await strip.evaluate((e) => {
      const edge = e.getBoundingClientRect().right;
      const tabs = [...e.querySelectorAll("[role=tab]")];
      const t = tabs.find((x) => {
        const r = x.closest(".tab").getBoundingClientRect();
        return r.left + 12 < edge && r.right > edge;
      });
      if (!t) return null;
      const r = t.getBoundingClientRect();
      return { id: t.id, x: Math.min(r.left + 12, edge - 4), y: r.top + r.height / 2 };
    });
    assert.ok(cut, "a tab cut by the strip's edge");
    await page.mouse.click(cut.x, cut.y);
    await until(async () => (await page.locator(`#${cut.id}`).getAttribute("aria-selected")) === "true", "the clicked tab chosen");
    // And shown whole.
    await until(
      () =>
        strip.evaluate((e, id) => {
          const s = e.getBoundingClientRect();
          const r = document.getElementById(id).closest(".tab").getBoundingClientRect();
          return r.left >= s.left - 1 && r.right <= s.right + 1;
        }, cut.id),
      "the chosen tab in view",
    );
    await screenshot(page, "en-US-tab-strip");
    await page.getByRole("button", { name: "Close all tabs" }).click();
    await until(async () => (await page.getByRole("tab").count()) === 0, "the tabs closed");
  });

  it("stops Run all within two seconds while the server holds its answer, and keeps the outcome", async () => {
    await openTabOn("fake 2\\.x");
    await v2Control({ clear_requests: true, faults: [{ path: "/api/v2/query", kind: "hang", seconds: 30 }] });
    await typeQuery(page, `from(bucket: "${bucket}") |> range(start: -1h);\nfrom(bucket: "${bucket}") |> range(start: -2h)`);
    const dialog = page.getByRole("dialog", { name: "Run all statements" });
    const steps = dialog.getByRole("list", { name: "Statements of the run" }).getByRole("listitem");
    const bar = panel(page).getByRole("status", { name: "Run all statements" });
    for (const how of ["Escape", "the dialog's Stop", "the bar's Stop"]) {
      await v2Control({ clear_requests: true });
      await page.getByRole("button", { name: "Run all", exact: true }).click();
      await dialog.getByText("Running statement 1 of 2").waitFor();
      assert.equal(await steps.nth(0).getAttribute("data-state"), "running");
      assert.equal(await steps.nth(1).getAttribute("data-state"), "waiting");
      await until(async () => (await v2Requests("/api/v2/query")).length > 0, "the statement held at the server");
      let asked;
      if (how === "Escape") {
        asked = Date.now();
        await page.keyboard.press("Escape");
      } else if (how === "the dialog's Stop") {
        asked = Date.now();
        await dialog.getByRole("button", { name: "Stop", exact: true }).click();
      } else {
        // Closed while it runs, the run goes on, shown above the answer with its own Stop.
        await dialog.getByRole("button", { name: "Close", exact: true }).first().click();
        await dialog.waitFor({ state: "hidden" });
        await bar.getByText(/Running statement 1 of 2/).waitFor();
        asked = Date.now();
        await bar.getByRole("button", { name: "Stop", exact: true }).click();
      }
      await (how === "the bar's Stop" ? bar : dialog).getByText("Stopped at statement 1 of 2; 0 ran before it").waitFor({ timeout: 2000 });
      assert.ok(Date.now() - asked <= 2000, `${how}: stopped after ${Date.now() - asked} ms`);
      if (how !== "the bar's Stop") {
        // Escape stopped the run and left the dialog open with each statement's state.
        assert.equal(await steps.nth(0).getAttribute("data-state"), "stopped");
        assert.equal(await steps.nth(1).getAttribute("data-state"), "skipped");
        assert.match(await steps.nth(1).innerText(), /Not run/);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "hidden" });
      }
      // The outcome stays with the tab, a click from the statements.
      await bar.getByText(/Run all at .*Stopped at statement 1 of 2/).waitFor();
      assert.equal(await panel(page).getByRole("button", { name: "Stop", exact: true }).count(), 0, "nothing left to stop");
    }
    await screenshot(page, "en-US-run-all-stopped-kept");
    // The core let go of the held statements: a run now answers at once.
    await v2Control({ clear_faults: true, clear_requests: true });
    await page.getByRole("button", { name: "Run all", exact: true }).click();
    await dialog.getByRole("status").getByText("All 2 statements ran").waitFor({ timeout: 10000 });
    await page.keyboard.press("Escape");
    await bar.getByText(/All 2 statements ran/).waitFor();
    await bar.getByRole("button", { name: "Show statements" }).click();
    await dialog.waitFor();
    assert.equal(await steps.nth(1).getAttribute("data-state"), "done");
    await page.keyboard.press("Escape");
  });

  it("detects the IoTDB server within two seconds, with its version", async () => {
    await page.getByRole("button", { name: "New connection", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "New connection" });
    await dialog.getByLabel("Name", { exact: true }).fill("detected iotdb");
    await dialog.getByLabel("Port", { exact: true }).fill(env("QV_IOTDB_PORT"));
    await dialog.getByLabel("Username", { exact: true }).fill("root");
    await dialog.getByLabel("Password", { exact: true }).fill("root");
    const detect = dialog.getByRole("button", { name: "Detect", exact: true });
    const started = Date.now();
    await detect.click();
    await dialog.getByRole("status").getByText("Detected IoTDB 1.3.2").waitFor();
    await dialog.getByRole("region", { name: "Detection" }).getByText("The server accepts these settings").waitFor();
    await until(async () => !(await detect.isDisabled()), "the detection ended");
    const took = Date.now() - started;
    assert.ok(took <= 2000, `the detection took ${took} ms`);
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
  });

  it("gives IoTDB tabs the time range, and a device its Select and New query", async () => {
    const iotdb = tree().getByRole("treeitem", { name: /fake iotdb/, level: 1 });
    await iotdb.click();
    if ((await iotdb.getAttribute("aria-expanded")) !== "true") await iotdb.press("ArrowRight");
    const group = tree().getByRole("treeitem", { name: "root.sg", exact: true, level: 2 });
    await group.click();
    if ((await group.getAttribute("aria-expanded")) !== "true") await group.press("ArrowRight");
    const device = tree().getByRole("treeitem", { name: "root.sg.d1", exact: true, level: 3 });

    await device.click({ button: "right" });
    await page.getByRole("menu").getByRole("menuitem", { name: "New query", exact: true }).click();
    const editor = panel(page).getByRole("textbox", { name: "Query editor" });
    await until(async () => /SELECT \* FROM root\.sg\.d1/.test(await editor.innerText()), "the device's statement in the new tab");

    const before = await page.getByRole("tab").count();
    await device.click({ button: "right" });
    await page.getByRole("menu").getByRole("menuitem", { name: "Select all data", exact: true }).click();
    await until(async () => (await page.getByRole("tab").count()) === before + 1, "the select's own tab");
    await until(async () => /select .*from root\.sg\.d1/i.test(await panel(page).getByRole("textbox", { name: "Query editor" }).innerText()), "the device's select");
    const toolbar = panel(page).getByRole("toolbar", { name: "Query toolbar" });
    assert.equal(await toolbar.getByRole("combobox", { name: "Database" }).inputValue(), "root.sg");

    // The range is written into the statement the server receives.
    await toolbar.getByRole("combobox", { name: "Time range" }).selectOption({ label: "Last hour" });
    await typeQuery(page, "SELECT s1 FROM root.sg.d1");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    const ran = panel(page).getByRole("note", { name: "Statement run" });
    await until(async () => /SELECT s1 FROM root\.sg\.d1 WHERE time >= now\(\) - 1h AND time <= now\(\)/.test((await ran.allInnerTexts()).join("")), "the IoTDB statement with its range");
    await until(async () => (await panel(page).getByRole("grid", { name: "Results" }).count()) > 0 || (await panel(page).locator(".query-error").count()) > 0, "the answer");
    const refused = panel(page).locator(".query-error");
    assert.equal(await refused.count(), 0, (await refused.count()) ? await refused.innerText() : "");
    await screenshot(page, "en-US-iotdb-time-range");

    // `time` is a name after WHERE.
    await typeQuery(page, "");
    await page.keyboard.type("SELECT s1 FROM root.sg.d1 WHERE ti", { delay: 20 });
    await until(async () => {
      const list = page.getByRole("listbox");
      if (!(await list.count())) return false;
      return (await list.first().getByRole("option").allInnerTexts()).some((o) => o.trim().startsWith("time"));
    }, "time offered after WHERE ti");
    await page.keyboard.press("Escape");
  });
});
