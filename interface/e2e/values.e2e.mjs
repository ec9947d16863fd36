// Values, names, times and runs on the screen against the real core and real peers, in a browser
// whose computer keeps New York time: −0 and the 32-bit floats of the Flight SQL peer and of the
// IoTDB server in dashboard widgets (tables whose columns fit their widget, single values in the
// statement's order), an IoTDB TIMESTAMP series as times, a custom time range typed in UTC (the
// zone the grid shows), a field named count headed count in both languages, a 9-row answer's
// export estimate, 520 runs listed newest first with paging and search in the history and in
// Global Search, and a dashboard's refreshes kept apart from the person's own runs.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, iotdbConnection, menuAction, openArea, openPage, saveConnections, screenshot, setLanguage, stepWithScreenshot, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-values-", { timeout: 120000, escape: true });

const database = env("QV_INFLUX_DATABASE");

const flightConnection = (id) => ({
  host: "127.0.0.1",
  ssl: false,
  timeout: 10,
  id,
  name: "flight 3.x",
  dbType: "influxdb",
  version: "3.x",
  port: Number(env("QV_FLIGHT_PORT")),
  database: env("QV_FLIGHT_DATABASE"),
  v2Config: { apiToken: env("QV_FLIGHT_TOKEN"), organization: "", bucket: env("QV_FLIGHT_DATABASE"), v1CompatibilityApi: false },
});

// The tab shown: the work area keeps the other tabs in the document, hidden.
const shown = (page) => page.locator('[role="tabpanel"]:not([hidden])');

async function cellsOf(grid) {
  await grid.waitFor();
  return grid.evaluate((g) => [...g.querySelectorAll('[role="rowgroup"]:last-child [role="row"]')].map((r) => [...r.querySelectorAll('[role="gridcell"]')].map((c) => c.textContent)));
}

// A query tab on `connection` and `database` from the tree's connection.
async function queryTab(page, connection, db) {
  await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: connection, exact: true, level: 1 }).click();
  await page.getByRole("button", { name: "New query" }).first().click();
  const field = shown(page).getByLabel("Database", { exact: true });
  await until(async () => {
    await field.fill(db);
    await field.press("Tab");
    return (await field.inputValue()) === db;
  }, "the tab's database");
}

// The shown tab's statement replaced by `text`.
async function typeQuery(page, text) {
  await shown(page).getByRole("textbox", { name: "Query editor" }).click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}

// Runs `query` in the tab shown and waits for its grid to hold `rows` rows.
async function runShown(page, query, rows) {
  await typeQuery(page, query);
  await shown(page).getByRole("button", { name: "Run", exact: true }).click();
  await until(async () => (await shown(page).getByRole("grid", { name: "Results" }).count()) > 0 && (await cellsOf(shown(page).getByRole("grid", { name: "Results" }))).length === rows, `the ${rows} rows of ${query}`);
}

const history = (args = {}) => call("get_query_history", { newestFirst: true, limit: 10000, ...args });

describe("values, names, times and runs in English, on a computer in New York", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("en-US");
    await saveConnections([influxConnection("influx-1"), flightConnection("flight-3"), iotdbConnection("iotdb")], ["influx-1", "flight-3", "iotdb"]);
    ({ browser, page } = await openPage("browser-values", { timeout: 20000, step: it, env: { TZ: "America/New_York" } }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("shows −0, the 32-bit floats and IoTDB's TIMESTAMP series in widgets, their columns inside the widget", async () => {
    assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), "America/New_York");
    const id = await call("create_dashboard", {
      request: { name: "Values", description: null, layout: { columns: 12, rows: 8, gap: 8 }, refresh_interval: 0, time_range: { start: "now() - 1h", end: "now()", relative: { amount: 1, unit: "h" } } },
    });
    const widget = (widget_type, title, position, query, db) =>
      call("add_widget_to_dashboard", { request: { dashboard_id: id, widget_type, title, position, config: {}, query, database: db, refresh_interval: null } });
    const flight = `flight-3/${env("QV_FLIGHT_DATABASE")}`;
    await widget("table", "Flight values", { x: 0, y: 0, width: 3, height: 4 }, "SELECT edge_values", flight);
    await widget("table", "IoTDB values", { x: 3, y: 0, width: 5, height: 4 }, "SELECT d, f, at FROM root.vals.d1", "iotdb/root.vals");
    await widget("metric", "Flight first", { x: 8, y: 0, width: 2, height: 2 }, "SELECT edge_values", flight);
    await widget("metric", "IoTDB first", { x: 10, y: 0, width: 2, height: 2 }, "SELECT f FROM root.vals.d1", "iotdb/root.vals");
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Open Values", exact: true }).first().click();

    // What the peers hold, as the grid writes each value: the doubles −0 and 0.1, the 32-bit
    // floats in their shortest form, null as null.
    const flightGrid = shown(page).getByRole("grid", { name: "Flight values" });
    await until(async () => (await cellsOf(flightGrid)).length === 6, "the Flight widget's rows");
    const flightCells = await cellsOf(flightGrid);
    assert.deepEqual(flightCells.map((r) => r[1]), ["0.1", "1.1", "3.4028235e+38", "1e-45", "null", "-0"]);
    assert.deepEqual([flightCells[0][0], flightCells[4][0], flightCells[5][0]], ["-0", "null", "0.1"]);
    const iotdbGrid = shown(page).getByRole("grid", { name: "IoTDB values" });
    await until(async () => (await cellsOf(iotdbGrid)).length === 6, "the IoTDB widget's rows");
    const iotdbCells = await cellsOf(iotdbGrid);
    assert.deepEqual(iotdbCells.map((r) => r[2]), ["0.1", "1.1", "3.4028235e+38", "1e-45", "null", "-0"]);
    assert.deepEqual([iotdbCells[0][1], iotdbCells[4][1], iotdbCells[5][1]], ["-0", "null", "0.1"]);
    // A TIMESTAMP series reads as times, as the Time column does.
    assert.deepEqual(iotdbCells.map((r) => r[3]).slice(0, 2), ["2023-11-14T22:13:20Z", "2023-11-14T22:13:20.12Z"]);
    assert.equal(iotdbCells[0][0], "1970-01-01T00:00:00.001Z");

    // The single values: the first row as the statement ordered it (not the latest time, −0).
    const metric = (title) => shown(page).getByRole("figure", { name: title }).locator("strong");
    await until(async () => (await metric("Flight first").count()) > 0 && (await metric("IoTDB first").count()) > 0, "the single values");
    assert.equal(await metric("Flight first").innerText(), "-0");
    assert.equal(await metric("IoTDB first").innerText(), "0.1");

    // No cell is cut by the widget's edge: every column ends inside the narrow widget and every
    // number shows whole in its cell.
    for (const grid of [flightGrid, iotdbGrid]) {
      const fit = await grid.evaluate((g) => {
        const room = g.querySelector(".grid-scroll").getBoundingClientRect();
        const heads = [...g.querySelectorAll('[role="columnheader"]')].map((h) => h.getBoundingClientRect().right);
        const cut = [...g.querySelectorAll('[role="gridcell"].num')].filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.textContent);
        return { over: heads.filter((r) => r > room.right + 0.5).length, cut };
      });
      assert.deepEqual(fit, { over: 0, cut: [] });
    }
    await screenshot(page, "en-US-dashboard-values");
  });

  it("enters a custom time range in UTC, the zone the grid shows, and names the zone", async () => {
    await queryTab(page, "local influxd", database);
    await shown(page).getByRole("combobox", { name: "Time range" }).selectOption({ label: "Custom…" });
    const group = shown(page).getByRole("group", { name: "Time range" });
    await group.getByText("UTC", { exact: true }).waitFor();
    // Typed as the grid shows the seeded points; read as New York time it would miss both.
    await group.getByLabel("From", { exact: true }).fill("2023-11-14T22:13:20");
    await group.getByLabel("To", { exact: true }).fill("2023-11-14T22:14:20");
    await runShown(page, "SELECT usage FROM cpu WHERE host = 'a'", 2);
    assert.deepEqual(await cellsOf(shown(page).getByRole("grid", { name: "Results" })), [
      ["2023-11-14T22:13:20Z", "0.5"],
      ["2023-11-14T22:14:20Z", "1"],
    ]);
    assert.match(await shown(page).getByRole("note", { name: "Statement run" }).innerText(), /time >= '2023-11-14T22:13:20Z' AND time <= '2023-11-14T22:14:20Z'/);
    await screenshot(page, "en-US-time-range-utc");
    await shown(page).getByRole("combobox", { name: "Time range" }).selectOption({ label: "As written" });
  });

  it("estimates a 9-row answer's export from the rows it holds", async () => {
    await queryTab(page, "flight 3.x", env("QV_FLIGHT_DATABASE"));
    await runShown(page, "SELECT * FROM nine", 9);
    await shown(page).getByRole("button", { name: "Export", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Export result" });
    const estimate = dialog.getByText(/^About [\d,]+ rows, about /);
    await estimate.waitFor();
    const rows = Number((await estimate.innerText()).match(/^About ([\d,]+) rows/)[1].replace(/,/g, ""));
    assert.ok(rows < 100, await estimate.innerText());
    assert.equal(rows, 9);
    assert.match(await estimate.innerText(), /about [\d.]+ (B|KB),/);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
  });

  it("heads a field named count as count", async () => {
    const screen = await openArea(page, "Administration");
    await screen.getByLabel("Connection", { exact: true }).selectOption({ label: "local influxd" });
    await screen.getByRole("list", { name: "Database list" }).getByRole("button", { name: database, exact: true }).click();
    await screen.getByRole("list", { name: "Measurements" }).getByRole("button", { name: "stats", exact: true }).click();
    const stats = screen.getByRole("region", { name: "Measurement stats" });
    const heads = (name) => stats.getByRole("table", { name }).getByRole("columnheader").allInnerTexts();
    await stats.getByRole("table", { name: "Newest rows" }).waitFor();
    assert.deepEqual(await heads("Newest rows"), ["time", "count", "mean"]);
    await stats.getByRole("button", { name: "Count", exact: true }).click();
    await stats.getByRole("table", { name: "Count" }).waitFor();
    assert.deepEqual(await heads("Count"), ["time", "count_count", "count_mean"]);
  });

  it("lists 520 runs newest first, a page at a time, and finds the oldest by search", async () => {
    for (let i = 0; i < 520; i++)
      await call("add_query_history", { query: `SELECT usage FROM cpu WHERE host = 'h${i}'`, database, connectionId: "influx-1", duration: 1, rowCount: 0, success: true, error: null });
    await menuAction(page, "query_history");
    const dialog = page.getByRole("dialog", { name: "Query history" });
    const list = dialog.getByRole("list", { name: "Query history" });
    const queries = () => list.locator("code").allInnerTexts();
    await until(async () => (await queries())[0] === "SELECT usage FROM cpu WHERE host = 'h519'", "the newest run at the top");
    assert.equal((await queries()).length, 100);
    await dialog.getByRole("button", { name: "Older", exact: true }).click();
    await until(async () => (await queries())[0] === "SELECT usage FROM cpu WHERE host = 'h419'", "the second page");
    assert.equal(await dialog.getByRole("navigation", { name: "History pages" }).getByRole("status").innerText(), "Entries 101–200");
    await dialog.getByLabel("Search", { exact: true }).fill("host = 'h3'");
    await until(async () => JSON.stringify(await queries()) === JSON.stringify(["SELECT usage FROM cpu WHERE host = 'h3'"]), "the oldest run found");
    await screenshot(page, "en-US-history-search");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });

    await menuAction(page, "global_search");
    const search = page.getByRole("dialog", { name: "Global search" });
    const field = search.getByRole("searchbox", { name: /Search connections/ });
    const found = search.getByRole("group", { name: "Query history" }).getByRole("option");
    await field.fill("host = 'h");
    await until(async () => /h519/.test((await found.first().innerText().catch(() => "")) ?? ""), "the newest run first in Global Search");
    await field.fill("'h7'");
    await found.filter({ hasText: "host = 'h7'" }).first().waitFor();
    await page.keyboard.press("Escape");
  });

  it("keeps a dashboard's refreshes apart: the person's last run stays at the top", async () => {
    await queryTab(page, "local influxd", database);
    const mine = "SELECT usage FROM cpu WHERE host = 'c'";
    await runShown(page, mine, 2);
    const id = await call("create_dashboard", {
      request: { name: "Busy", description: null, layout: { columns: 12, rows: 8, gap: 8 }, refresh_interval: 0, time_range: { start: "now() - 1h", end: "now()", relative: { amount: 1, unit: "h" } } },
    });
    await call("add_widget_to_dashboard", {
      request: { dashboard_id: id, widget_type: "table", title: "Hosts", position: { x: 0, y: 0, width: 6, height: 4 }, config: {}, query: "SELECT usage FROM cpu", database: `influx-1/${database}`, refresh_interval: null },
    });
    const programRuns = async () => (await history({ runBy: "program" })).length;
    // The dashboards' list open since the first step learns of the new one on a new page.
    await page.reload({ waitUntil: "load" });
    await page.getByRole("tablist", { name: "Workspace tabs" }).getByRole("tab").first().waitFor();
    const before = await programRuns();
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Open Busy", exact: true }).first().click();
    await until(async () => (await programRuns()) >= before + 1, "the widget's first run");
    for (let n = 1; n <= 5; n++) {
      const now = await programRuns();
      await shown(page).getByRole("button", { name: "Refresh", exact: true }).click();
      await until(async () => (await programRuns()) > now, `refresh ${n}`);
    }
    assert.equal((await history({ limit: 1 }))[0].origin, "dashboard");
    assert.equal((await history({ runBy: "user", limit: 1 }))[0].query, mine);

    await menuAction(page, "query_history");
    const dialog = page.getByRole("dialog", { name: "Query history" });
    const list = dialog.getByRole("list", { name: "Query history" });
    await until(async () => (await list.locator("code").first().innerText().catch(() => "")) === mine, "the person's own run at the top");
    await dialog.getByLabel("Runs", { exact: true }).selectOption({ label: "Dashboards'" });
    await until(async () => (await list.locator("code").first().innerText().catch(() => "")) === "SELECT usage FROM cpu", "the dashboard's runs");
    await list.getByRole("listitem").first().getByText("Dashboard", { exact: true }).waitFor();
    assert.ok((await list.locator("code").count()) >= 6);
    await screenshot(page, "en-US-history-dashboard-runs");
    await page.keyboard.press("Escape");
  });
});

describe("server names in Chinese", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("zh-CN");
    ({ browser, page } = await openPage("browser-values-zh", { timeout: 20000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
    await setLanguage("en-US");
  });

  it("heads a field named count as count, untranslated", async () => {
    const screen = await openArea(page, "管理");
    await screen.getByLabel("连接", { exact: true }).selectOption({ label: "local influxd" });
    await screen.getByRole("list", { name: "数据库列表" }).getByRole("button", { name: database, exact: true }).click();
    await screen.getByRole("list", { name: "测量" }).getByRole("button", { name: "stats", exact: true }).click();
    const stats = screen.getByRole("region", { name: "测量 stats" });
    const newest = stats.getByRole("table", { name: "最新的行" });
    await newest.waitFor();
    assert.deepEqual(await newest.getByRole("columnheader").allInnerTexts(), ["time", "count", "mean"]);
    await screenshot(page, "zh-CN-admin-count-field");
  });
});
