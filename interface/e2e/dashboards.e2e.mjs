// A dashboard built through the interface in Chromium against a real influxd: made from the
// list, a variable and a fixed time range set, chart, table and single-value widgets drawing the
// seeded points, a variable's choices from SHOW TAG VALUES kept over a reload, a widget moved and resized by menu and by dragging, the layout kept over a
// reload of the page, a widget removed and the dashboard deleted. Both languages photographed.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, openPage, saveConnections, screenshot, stepWithScreenshot, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-dashboards-");

const database = env("QV_INFLUX_DATABASE");
// The seeded points: two a minute apart per host, 2023-11-14T22:13:20Z and a minute later.
const seeded = { a: [0.5, 1], b: [1.5, 2], c: [2.5, 3] };

async function positions(id) {
  const d = await call("get_dashboard", { dashboardId: id });
  return Object.fromEntries(d.widgets.map((w) => [w.title, w.position]));
}

async function gridCells(page, name) {
  const grid = page.getByRole("grid", { name });
  await grid.waitFor();
  return grid.evaluate((g) =>
    [...g.querySelectorAll('[role="rowgroup"]:last-child [role="row"]')].map((r) => [...r.querySelectorAll('[role="gridcell"]')].map((c) => c.textContent)),
  );
}

async function addWidget(page, { title, kind, query, width }) {
  await page.getByRole("button", { name: "Add widget", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Add widget" });
  await dialog.waitFor();
  await dialog.getByLabel("Title", { exact: true }).fill(title);
  await dialog.getByLabel("Kind", { exact: true }).selectOption({ label: kind });
  await dialog.getByLabel("Connection", { exact: true }).selectOption({ label: "local influxd" });
  // The databases arrive from the server once the connection is up.
  await until(async () => (await dialog.getByLabel("Database", { exact: true }).locator("option", { hasText: database }).count()) > 0, "the databases");
  await dialog.getByLabel("Database", { exact: true }).selectOption({ label: database });
  if (width) await dialog.getByLabel("Width (columns)").fill(String(width));
  await dialog.getByLabel("Query", { exact: true }).fill(query);
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
}

describe("dashboards in English", () => {
  let browser;
  let page;
  let id;

  before(async () => {
    await call("save_language_preference", { language: "en-US" });
    await saveConnections([influxConnection("influx-e2e")]);
    ({ browser, page } = await openPage("browser-dashboards", { timeout: 15000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("makes a dashboard from the list and opens it in a tab", async () => {
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByText("No dashboards yet", { exact: false }).waitFor();
    await page.getByRole("button", { name: "New dashboard", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "New dashboard" });
    await dialog.getByLabel("Name", { exact: true }).fill("Operations");
    await dialog.getByRole("button", { name: "Create", exact: true }).click();
    await page.getByRole("tab", { name: "Operations" }).waitFor();
    await page.getByText("No widgets yet", { exact: false }).waitFor();
    const list = await call("get_dashboards");
    assert.equal(list.length, 1);
    id = list[0].id;
    assert.equal(list[0].layout.columns, 12);
  });

  it("sets a variable and a fixed time range", async () => {
    await page.getByRole("button", { name: "Variables", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Variables" });
    await dialog.getByRole("button", { name: "Add variable" }).click();
    await dialog.getByLabel("Variable name").fill("host");
    await dialog.getByLabel("Label", { exact: true }).fill("Host");
    await dialog.getByLabel("Choices", { exact: false }).fill("a, b, c");
    await dialog.getByLabel("Default", { exact: true }).fill("b");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByLabel("Host", { exact: true }).waitFor();

    await page.getByLabel("Time range", { exact: true }).selectOption({ label: "Custom range…" });
    const range = page.getByRole("dialog", { name: "Custom range…" });
    await range.getByLabel("Start", { exact: true }).fill("2023-11-14T22:00:00Z");
    await range.getByLabel("End", { exact: true }).fill("2023-11-14T21:00:00Z");
    await range.getByRole("button", { name: "Apply", exact: true }).click();
    await range.getByRole("alert").getByText("The end lies before the start.").waitFor();
    await range.getByLabel("End", { exact: true }).fill("2023-11-14T23:00:00Z");
    await range.getByRole("button", { name: "Apply", exact: true }).click();
    await range.waitFor({ state: "hidden" });
    // A fixed range can be opened again, with its ends, and left as it was.
    await page.getByLabel("Time range", { exact: true }).selectOption({ label: "Custom range…" });
    const again = page.getByRole("dialog", { name: "Custom range…" });
    assert.equal(await again.getByLabel("Start", { exact: true }).inputValue(), "2023-11-14T22:00:00Z");
    await page.keyboard.press("Escape");
    await again.waitFor({ state: "hidden" });
    const d = await call("get_dashboard", { dashboardId: id });
    assert.deepEqual(d.time_range, { start: "2023-11-14T22:00:00Z", end: "2023-11-14T23:00:00Z", relative: null });
    assert.deepEqual(d.variables.map((v) => [v.name, v.default_value, v.options.map((o) => o.value)]), [["host", "b", ["a", "b", "c"]]]);
  });

  it("adds widgets that draw the seeded points of the range", async () => {
    await addWidget(page, { title: "CPU usage", kind: "Chart", query: `SELECT "usage" FROM "cpu" WHERE "host" = \${host:literal} AND $timeFilter` });
    const chart = page.getByRole("region", { name: "CPU usage" });
    await chart.getByRole("img", { name: "CPU usage" }).waitFor();
    await chart.getByRole("note", { name: "Points of CPU usage" }).getByText("1 line · points: 2").waitFor();

    await addWidget(page, { title: "All points", kind: "Table", query: `SELECT "usage", "host" FROM "cpu" WHERE $timeFilter`, width: 4 });
    await until(async () => (await gridCells(page, "All points")).length === 6, "six rows");
    const rows = await gridCells(page, "All points");
    const got = rows.map((r) => [r[2], Number(r[1])]).sort();
    const want = Object.entries(seeded).flatMap(([h, vs]) => vs.map((v) => [h, v])).sort();
    assert.deepEqual(got, want);
    assert.ok(rows.every((r) => r[0].startsWith("2023-11-14T22:1")), JSON.stringify(rows));

    await addWidget(page, { title: "Latest", kind: "Single value", query: `SELECT last("usage") FROM "cpu" WHERE "host" = '$host' AND $timeFilter` });
    const latest = page.getByRole("figure", { name: "Latest" });
    await latest.getByText("2", { exact: true }).waitFor();
    // Another value of the variable runs the widgets again.
    await page.getByLabel("Host", { exact: true }).selectOption("c");
    await latest.getByText("3", { exact: true }).waitFor();
    await screenshot(page, "en-US-dashboard");
  });

  it("moves and resizes widgets by menu and by dragging, pushing the ones below", async () => {
    const before = await positions(id);
    assert.deepEqual(before["CPU usage"], { x: 0, y: 0, width: 6, height: 4 });
    assert.deepEqual(before["All points"], { x: 6, y: 0, width: 4, height: 4 });
    await page.getByRole("button", { name: "Move and resize CPU usage" }).click();
    await page.getByRole("menu", { name: "Move and resize CPU usage" }).getByRole("menuitem", { name: "Taller" }).click();
    await until(async () => (await positions(id))["CPU usage"].height === 5, "the taller widget stored");

    // The table dragged by its title bar one column to the left lands on the chart's cells and
    // pushes the chart below it.
    const head = page.getByRole("region", { name: "All points" }).getByRole("heading", { name: "All points" });
    const box = await head.boundingBox();
    const grid = await page.getByRole("region", { name: "Widgets of Operations" }).boundingBox();
    const cell = (grid.width - 20) / 12;
    await page.mouse.move(box.x + 5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 5 - cell * 2, box.y + box.height / 2, { steps: 6 });
    await page.mouse.up();
    await until(async () => (await positions(id))["All points"].x === 4, "the dragged widget stored");
    const after = await positions(id);
    assert.deepEqual(after["All points"], { x: 4, y: 0, width: 4, height: 4 });
    assert.deepEqual(after["CPU usage"], { x: 0, y: 4, width: 6, height: 5 });
  });

  it("keeps the layout when the page is loaded again and the dashboard reopened", async () => {
    const stored = await positions(id);
    await page.reload({ waitUntil: "load" });
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Open Operations" }).click();
    const table = page.getByRole("region", { name: "All points" });
    await until(async () => (await gridCells(page, "All points")).length === 6, "the table again");
    const shown = await table.evaluate((el) => [el.style.gridColumn, el.style.gridRow]);
    assert.deepEqual(shown, [`${stored["All points"].x + 1} / span 4`, `${stored["All points"].y + 1} / span 4`]);
    const chart = await page.getByRole("region", { name: "CPU usage" }).evaluate((el) => [el.style.gridColumn, el.style.gridRow]);
    assert.deepEqual(chart, ["1 / span 6", "5 / span 5"]);
    assert.deepEqual(await positions(id), stored);
  });

  it("takes a variable's choices from SHOW TAG VALUES and keeps the one chosen across a reload", async () => {
    await page.getByRole("button", { name: "Variables", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Variables" });
    await dialog.getByLabel("Statement giving the values", { exact: true }).fill('SHOW TAG VALUES FROM "cpu" WITH KEY = "host"');
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    const host = page.getByLabel("Host", { exact: true });
    const options = async () => host.evaluate((s) => [...s.options].map((o) => o.value));
    await until(async () => (await options()).length === 3, "the server's tag values");
    assert.deepEqual(await options(), Object.keys(seeded));
    const d = await call("get_dashboard", { dashboardId: id });
    assert.deepEqual(d.variables.map((v) => [v.name, v.var_type, v.query]), [["host", "query", 'SHOW TAG VALUES FROM "cpu" WITH KEY = "host"']]);
    await host.selectOption("a");
    await page.getByRole("figure", { name: "Latest" }).getByText("1", { exact: true }).waitFor();
    await page.reload({ waitUntil: "load" });
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Open Operations" }).click();
    await until(async () => (await page.getByLabel("Host", { exact: true }).inputValue()) === "a", "the choice kept");
    await page.getByRole("figure", { name: "Latest" }).getByText("1", { exact: true }).waitFor();
    await page.getByLabel("Host", { exact: true }).selectOption("c");
    await page.getByRole("figure", { name: "Latest" }).getByText("3", { exact: true }).waitFor();
  });

  it("refreshes, goes full screen and back", async () => {
    await page.getByRole("button", { name: "Refresh CPU usage" }).click();
    await page.getByRole("region", { name: "CPU usage" }).getByRole("note").getByText("points: 2", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Full screen", exact: true }).click();
    await page.getByRole("button", { name: "Exit full screen", exact: true }).waitFor();
    await screenshot(page, "en-US-dashboard-full-screen");
    await page.getByRole("button", { name: "Exit full screen", exact: true }).click();
    await page.getByRole("button", { name: "Full screen", exact: true }).waitFor();
  });

  it("shows a failing query's error as the core words it", async () => {
    await page.getByRole("button", { name: "Edit Latest" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit widget" });
    await dialog.getByLabel("Query", { exact: true }).fill("SELEC nothing");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("region", { name: "Latest" }).getByRole("alert").getByText(/found SELEC/).waitFor();
  });

  it("removes a widget after asking", async () => {
    await page.getByRole("button", { name: "Remove Latest" }).click();
    const confirm = page.getByRole("dialog", { name: "Remove widget" });
    await confirm.getByText("Latest", { exact: false }).waitFor();
    await confirm.getByRole("button", { name: "Remove", exact: true }).click();
    await page.getByRole("region", { name: "Latest" }).waitFor({ state: "detached" });
    assert.deepEqual(Object.keys(await positions(id)).sort(), ["All points", "CPU usage"]);
  });

  it("is shown in Chinese", async () => {
    await call("save_language_preference", { language: "zh-CN" });
    await page.reload({ waitUntil: "load" });
    await page.getByRole("navigation", { name: "功能区" }).getByRole("button", { name: "仪表板" }).click();
    await page.getByRole("button", { name: "打开 Operations" }).click();
    await page.getByRole("button", { name: "添加组件", exact: true }).waitFor();
    await until(async () => (await gridCells(page, "All points")).length === 6, "the table");
    await screenshot(page, "zh-CN-dashboard");
    await page.getByRole("tab", { name: "仪表板" }).click();
    await screenshot(page, "zh-CN-dashboards");
    await call("save_language_preference", { language: "en-US" });
    await page.reload({ waitUntil: "load" });
  });

  it("duplicates a dashboard with its widgets and layout", async () => {
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Duplicate Operations" }).click();
    await page.getByRole("tab", { name: "Operations (copy)" }).waitFor();
    await until(async () => (await gridCells(page, "All points")).length === 6, "the copy's table");
    const copy = (await call("get_dashboards")).find((d) => d.name === "Operations (copy)");
    assert.deepEqual(await positions(copy.id), await positions(id));
    await page.getByRole("tab", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Delete Operations (copy)" }).click();
    await page.getByRole("dialog", { name: "Delete dashboard" }).getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("button", { name: "Delete Operations (copy)" }).waitFor({ state: "detached" });
  });

  it("deletes the dashboard after asking, closing its tab", async () => {
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Open Operations" }).click();
    await page.getByRole("tab", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Delete Operations" }).click();
    const confirm = page.getByRole("dialog", { name: "Delete dashboard" });
    await confirm.getByText("2 widgets", { exact: false }).waitFor();
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByText("No dashboards yet", { exact: false }).waitFor();
    await page.getByRole("tab", { name: "Operations" }).waitFor({ state: "detached" });
    assert.deepEqual(await call("get_dashboards"), []);
  });
});
