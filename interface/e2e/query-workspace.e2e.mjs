// A query tab's workspace through the interface against the real core: a new tab starts on its
// connection's database or bucket, the time range is written into the statement and shown as it
// ran, Stop (button and Escape) ends a statement the server holds, and tabs of two connections
// with the same title are named apart. Against a Debian influxd with authentication on and the
// project's 2.x server, which is told to hold its Flux answers.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, openPage, saveConnections, screenshot, setLanguage, stepWithScreenshot, typeQuery, until, v2Connection } from "./lib.mjs";

const it = stepWithScreenshot("failed-query-workspace-", { timeout: 90000, escape: true });

const v2Port = env("QV_V2_PORT");
const bucket = env("QV_V2_BUCKET");

async function v2Control(body) {
  const res = await fetch(`http://127.0.0.1:${v2Port}/__control`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  assert.equal(res.status, 200, await res.text());
}

async function v2Requests(path) {
  const res = await fetch(`http://127.0.0.1:${v2Port}/__requests`);
  return (await res.json()).filter((r) => r.path === path);
}

/** The tab shown (the others' panels are hidden). */
const panel = (page) => page.getByRole("tabpanel");

/** The rows of the Results grid as cell texts. */
async function gridRows(page) {
  return page
    .getByRole("grid", { name: "Results" })
    .evaluate((g) => [...g.querySelectorAll('[role="rowgroup"]:last-child [role="row"]')].map((r) => [...r.querySelectorAll('[role="gridcell"]')].map((c) => c.textContent)));
}

async function openTabOn(page, connectionName) {
  await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: connectionName, exact: true, level: 1 }).click();
  const before = await page.getByRole("tab").count();
  await page.getByRole("button", { name: "New query" }).first().click();
  await until(async () => (await page.getByRole("tab").count()) > before, "the new tab");
  await page.getByRole("textbox", { name: "Query editor" }).first().waitFor();
}

describe("the query workspace in English", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("en-US");
    await saveConnections([influxConnection("influx-1"), { ...v2Connection("influx-2"), v2Config: { ...v2Connection("influx-2").v2Config, bucket } }], ["influx-1", "influx-2"]);
    ({ browser, page } = await openPage("browser-query-workspace", { timeout: 20000, step: it }));
  });
  after(async () => {
    await v2Control({ clear_faults: true }).catch(() => undefined);
    if (browser) {
      assert.deepEqual(browser.refusals(), []);
      await browser.close();
    }
  });

  it("a new tab starts on the connection's database, or its bucket on 2.x", async () => {
    await openTabOn(page, "local influxd");
    assert.equal(await panel(page).getByLabel("Database", { exact: true }).inputValue(), env("QV_INFLUX_DATABASE"));
    await typeQuery(page, "SELECT usage FROM cpu");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await until(async () => (await gridRows(page)).length === 2, "both rows of cpu without naming the database");

    await openTabOn(page, "fake 2.x");
    assert.equal(await panel(page).getByLabel("Database", { exact: true }).inputValue(), bucket);
  });

  it("writes the time range into the statement and shows the statement that ran", async () => {
    await page.getByRole("tab", { name: /^local influxd/ }).first().click();
    const range = page.getByRole("combobox", { name: "Time range" });
    const ran = page.getByRole("note", { name: "Statement run" });

    // The seeded points lie at 2023-11-14T22:13Z: a custom range around them keeps host a's row,
    // the WHERE already there is kept and the range joins it.
    await typeQuery(page, "SELECT usage FROM cpu WHERE host = 'a' -- where\nLIMIT 10");
    await range.selectOption({ label: "Custom…" });
    await panel(page).getByLabel("From", { exact: true }).fill("2023-11-13T00:00");
    await panel(page).getByLabel("To", { exact: true }).fill("2023-11-16T00:00");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await until(async () => /time >= '2023-11-1\d/.test((await ran.innerText().catch(() => "")) ?? ""), "the statement with the custom range");
    assert.match(await ran.innerText(), /WHERE host = 'a' AND time >= '2023-11-1\d[^']*Z' AND time <= '2023-11-1\d[^']*Z' -- where\s+LIMIT 10/);
    await until(async () => (await gridRows(page)).length === 1, "host a's row in the range");
    await screenshot(page, "en-US-time-range-custom");

    // The last hour holds none of them.
    await range.selectOption({ label: "Last hour" });
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await until(async () => /time >= now\(\) - 1h AND time <= now\(\)/.test(await ran.innerText()), "the statement with the last hour");
    await until(async () => (await page.getByRole("grid", { name: "Results" }).count()) === 0, "no rows in the last hour");

    // The history keeps the statement as it ran.
    await page.getByRole("button", { name: "History", exact: true }).click();
    const history = page.getByRole("dialog", { name: "Query history" });
    await until(async () => /now\(\) - 1h/.test(await history.getByRole("list", { name: "Query history" }).innerText()), "the ranged statement in the history");
    await page.keyboard.press("Escape");
    await history.waitFor({ state: "hidden" });

    // A reversed range is refused in the page's words and nothing runs.
    await range.selectOption({ label: "Custom…" });
    await panel(page).getByLabel("From", { exact: true }).fill("2023-11-16T00:00");
    await panel(page).getByLabel("To", { exact: true }).fill("2023-11-13T00:00");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await page.getByRole("alert").getByText("The end of the time range is before its start.").waitFor();
    await range.selectOption({ label: "As written" });
  });

  it("Stop ends a statement the server holds, from the button and by Escape", async () => {
    await page.getByRole("tab", { name: /^fake 2\.x/ }).first().click();
    await v2Control({ clear_requests: true, faults: [{ path: "/api/v2/query", kind: "hang", seconds: 30 }] });
    const stopped = page.getByRole("status").filter({ hasText: "Stopped" });
    for (const how of ["button", "Escape"]) {
      await typeQuery(page, `from(bucket: "${bucket}") |> range(start: -1h)`);
      await page.getByRole("button", { name: "Run", exact: true }).click();
      const stop = page.getByRole("button", { name: "Stop", exact: true });
      await stop.waitFor();
      // The first one is seen held at the server; the second may wait in the core behind it.
      if (how === "button") await until(async () => (await v2Requests("/api/v2/query")).length > 0, "the statement at the server");
      else await page.waitForTimeout(300);
      const asked = Date.now();
      if (how === "button") await stop.click();
      else {
        await page.getByRole("textbox", { name: "Query editor" }).first().click();
        await page.keyboard.press("Escape");
      }
      await stopped.waitFor({ timeout: 5000 });
      // Within the two seconds Stop promises, whatever the load.
      const took = Date.now() - asked;
      assert.ok(took < 2000, `stopped by ${how} after ${took} ms`);
      assert.equal(await stop.count(), 0, "no Stop once stopped");
      assert.equal(await page.getByRole("button", { name: "Run", exact: true }).isEnabled(), true);
      assert.equal(await panel(page).locator(".query-error").count(), 0, "a stop is no error");
      await v2Control({ clear_requests: true });
    }
    await screenshot(page, "en-US-stopped");
    await v2Control({ clear_faults: true });
  });

  it("writes the range of a Flux statement as range() and the server receives it", async () => {
    await page.getByRole("tab", { name: /^fake 2\.x/ }).first().click();
    await v2Control({ clear_requests: true });
    await page.getByRole("combobox", { name: "Time range" }).selectOption({ label: "Last 6 hours" });
    await typeQuery(page, `from(bucket: "${bucket}")\n  |> filter(fn: (r) => r._measurement == "where")`);
    await page.getByRole("button", { name: "Run", exact: true }).click();
    const ran = page.getByRole("note", { name: "Statement run" });
    await until(async () => /\|> range\(start: -6h, stop: now\(\)\)/.test(await ran.innerText().catch(() => "")), "the Flux statement with its range");
    // The page shows the statement as it sends it: the server's record may come a moment later.
    let sent = [];
    await until(async () => (sent = await v2Requests("/api/v2/query")).length > 0, "the Flux statement at the server");
    assert.equal(sent.length, 1);
    assert.match(JSON.stringify(sent[0]), /range\(start: -6h, stop: now\(\)\)/);
    await page.getByRole("combobox", { name: "Time range" }).selectOption({ label: "As written" });
  });

  it("tabs of the same title on two connections are told apart", async () => {
    await call("save_tab_to_workspace", { tabId: "tab-zz-a", title: "cpu", content: "SELECT * FROM cpu", tabType: "query", database: env("QV_INFLUX_DATABASE"), connectionId: "influx-1" });
    await call("save_tab_to_workspace", { tabId: "tab-zz-b", title: "cpu", content: "", tabType: "query", database: bucket, connectionId: "influx-2" });
    await page.reload({ waitUntil: "load" });
    await page.getByRole("tab", { name: "cpu · local influxd" }).waitFor();
    await page.getByRole("tab", { name: "cpu · fake 2.x" }).waitFor();
    await screenshot(page, "en-US-tab-names");
  });
});
