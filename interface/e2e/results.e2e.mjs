// Answers on the screen against the real core and real peers: every digit of integers past 2^53
// and of nanosecond times from influxd, the Flight SQL peer and the IoTDB server in the grid, in
// copies (tab-separated and CSV), in the chart's legend and in dashboard widgets (tables, their
// copies and single values); 3.x and IoTDB integer times shown as RFC 3339 times; 20,000 seeded
// doubles shown as influxd's JSON holds them, read by Python's json; "Maximum rows" cutting the
// grid and saying so; the chart's tick labels inside its canvas in both languages.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, iotdbConnection, openPage, saveConnections, screenshot, setLanguage, stepWithScreenshot, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-results-", { timeout: 120000, escape: true });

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

// A new query tab opened on the influxd connection from the tree.
async function newQuery(page, tree, button, editor) {
  await page.getByRole("tree", { name: tree }).getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
  await page.getByRole("button", { name: button }).first().click();
  await shown(page).getByRole("textbox", { name: editor }).waitFor();
}

async function setMaxRows(n) {
  const s = await call("get_app_settings");
  await call("update_query_settings", { querySettings: { ...s.query, max_results: n } });
}

// The page keeps what it copies, so that a script can read it without a clipboard.
async function keepCopies(page) {
  await page.addInitScript(() => {
    window.__copied = [];
    if (navigator.clipboard) navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
  });
}
const lastCopy = (page) => page.evaluate(() => window.__copied[window.__copied.length - 1] ?? null);

// The tab shown: the work area keeps the other tabs in the document, hidden.
const shown = (page) => page.locator('[role="tabpanel"]:not([hidden])');

async function typeQuery(page, text) {
  const editor = shown(page).getByRole("textbox", { name: /^(Query editor|查询编辑器)$/ });
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}

async function gridCells(page, name = "Results") {
  const grid = shown(page).getByRole("grid", { name }).first();
  await grid.waitFor();
  return grid.evaluate((g) =>
    [...g.querySelectorAll('[role="rowgroup"]:last-child [role="row"]')].map((r) => [...r.querySelectorAll('[role="gridcell"]')].map((c) => c.textContent)),
  );
}

// Runs `query` in the first query tab on the named connection and database.
async function run(page, connection, database, query, rows) {
  // Set again until it holds: a tab just opened may still be settling its connection.
  const target = shown(page).getByRole("combobox", { name: /^Connection/ });
  const db = shown(page).getByLabel("Database", { exact: true });
  for (let i = 0; ; i++) {
    await target.selectOption({ label: connection });
    await db.fill(database);
    await db.press("Tab");
    await page.waitForTimeout(200);
    if ((await db.inputValue()) === database) break;
    if (i === 20) throw new Error("the query tab does not keep its database");
  }
  await typeQuery(page, query);
  // The grid, not the chart a step before may have left.
  const table = shown(page).getByRole("button", { name: "Table", exact: true });
  if ((await table.count()) > 0 && (await table.getAttribute("aria-pressed")) !== "true") await table.click();
  // This run's rows, not those the run before left in the grid until the answer comes.
  const before = (await shown(page).getByRole("grid", { name: "Results" }).count()) > 0 ? JSON.stringify(await gridCells(page)) : null;
  await shown(page).getByRole("button", { name: "Run", exact: true }).click();
  await until(async () => {
    const cells = await gridCells(page);
    return cells.length >= Math.min(rows, 5) && JSON.stringify(cells) !== before;
  }, `the rows of ${query}`);
  // The grid draws the first rows while the rest still come: the run ends when Run is back.
  const again = shown(page).getByRole("button", { name: "Run", exact: true });
  await until(async () => (await again.count()) > 0 && (await again.isEnabled()), `the end of ${query}`);
}

// Each shown cell of `shown` (TSV with a header) against influxd's own JSON read by Python's json:
// the text must read back to the server's double, and the times must be the server's texts.
function compareWithInfluxd(shown, query) {
  const script = `
import json, sys, urllib.parse, urllib.request
port, user, password, db, q = sys.argv[1:6]
url = "http://127.0.0.1:%s/query?%s" % (port, urllib.parse.urlencode({"db": db, "q": q, "u": user, "p": password}))
server = json.load(urllib.request.urlopen(url))["results"][0]["series"][0]["values"]
lines = sys.stdin.read().split("\\n")[1:]
bad = [(i, l, s) for i, (l, s) in enumerate(zip(lines, server)) if l.split("\\t")[0] != s[0] or repr(float(l.split("\\t")[1])) != repr(float(s[1]))]
print(json.dumps({"rows": len(server), "shown": len(lines), "differ": len(bad), "first": [list(map(str, b)) for b in bad[:3]]}))
`;
  const out = execFileSync("python3", ["-c", script, env("QV_INFLUX_PORT"), env("QV_INFLUX_USER"), env("QV_INFLUX_PASSWORD"), env("QV_INFLUX_DATABASE"), query], { input: shown, maxBuffer: 64 << 20 });
  return JSON.parse(out.toString());
}

// The chart's axis labels as uPlot drew them, each measured in the axis font, against the room
// the axis has; and the value labels against the page's number format.
async function axisFit(page) {
  return shown(page).locator(".chart").first().evaluate((el) => {
    const u = el.uplot;
    const ctx = document.createElement("canvas").getContext("2d");
    const out = { overflows: [], formats: [], width: u.width, lang: document.documentElement.lang };
    u.axes.forEach((a, i) => {
      ctx.font = a.font[0];
      const room = a._size - (a.ticks.show ? a.ticks.size : 0) - a.gap;
      const lineHeight = a.font[1] * 1.5;
      (a._values || []).forEach((label, k) => {
        if (label === null || label === "") return;
        const lines = String(label).split("\n");
        const w = Math.max(...lines.map((l) => ctx.measureText(l).width));
        if (i === 1 && w > room) out.overflows.push(["y", label, w, room]);
        if (i === 0) {
          if (lines.length * lineHeight > a._size) out.overflows.push(["x height", label, lines.length * lineHeight, a._size]);
          const x = u.valToPos(a._splits[k], "x") + u.bbox.left / devicePixelRatio;
          if (x - w / 2 < 0 || x + w / 2 > u.width) out.overflows.push(["x", label, x, w]);
        }
        if (i === 1) out.formats.push([label, a._splits[k]]);
      });
    });
    return out;
  });
}

describe("answers on the screen", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("en-US");
    await setMaxRows(100000);
    await saveConnections([influxConnection("influx-1"), flightConnection("flight-3"), iotdbConnection("iotdb")], ["influx-1", "flight-3", "iotdb"]);
    ({ browser, page } = await openPage("browser-results", { timeout: 30000, step: it, prepare: keepCopies }));
    await newQuery(page, "Connections", "New query", "Query editor");
  });
  after(async () => {
    if (browser) {
      assert.deepEqual(browser.refusals(), []);
      await browser.close();
    }
  });

  it("shows influxd's integers past 2^53 with every digit, in the grid and in copies", async () => {
    await run(page, "local influxd", "e2e", "SELECT * FROM digits", 4);
    assert.deepEqual(await gridCells(page), [
      ["2023-11-14T22:13:20.123456789Z", "9223372036854775807", "9007199254740993"],
      ["2023-11-14T22:13:20.12345679Z", "-9223372036854775808", "9007199254740995"],
      ["2023-11-14T22:13:20.123456791Z", "1", "2"],
      ["2023-11-14T22:13:20.123456792Z", "2", "3"],
    ]);
    await shown(page).getByRole("gridcell", { name: "9007199254740993", exact: true }).click();
    await page.keyboard.press("Control+C");
    await until(async () => (await lastCopy(page)) === "9007199254740993", "the copied cell");
    await shown(page).getByRole("button", { name: "Copy all", exact: true }).click();
    await until(async () => (await lastCopy(page))?.startsWith("time\tbig\todd\n"), "the copied rows");
    assert.equal((await lastCopy(page)).split("\n")[2], "2023-11-14T22:13:20.12345679Z\t-9223372036854775808\t9007199254740995");
    await shown(page).getByRole("button", { name: "Copy as CSV", exact: true }).click();
    await until(async () => (await lastCopy(page))?.startsWith("time,big,odd\r\n"), "the CSV");
    assert.equal((await lastCopy(page)).split("\r\n")[1], "2023-11-14T22:13:20.123456789Z,9223372036854775807,9007199254740993");
  });

  it("shows the 20,000 seeded doubles as influxd's JSON holds them", async () => {
    const query = "SELECT v FROM doubles";
    await run(page, "local influxd", "e2e", query, 20000);
    await shown(page).getByRole("button", { name: "Copy all", exact: true }).click();
    await until(async () => (await lastCopy(page))?.startsWith("time\tv\n"), "the copied rows");
    const copied = await lastCopy(page);
    // First the page against the core's answer (read by a correct parser), then both against influxd.
    const core = await call("execute_query", { request: { connectionId: "influx-1", database: "e2e", query } });
    const fromCore = ["time\tv", ...core.results[0].series[0].values.map(([t, v]) => `${t}\t${v}`)].join("\n");
    assert.equal(copied, fromCore);
    const seen = compareWithInfluxd(copied, query);
    assert.deepEqual({ rows: seen.rows, shown: seen.shown, differ: seen.differ }, { rows: 20000, shown: 20000, differ: 0 }, JSON.stringify(seen.first));
    // The grid draws the same texts as the copy.
    const cells = await gridCells(page);
    assert.deepEqual(cells.slice(0, 5), copied.split("\n").slice(1, 6).map((l) => l.split("\t")));
    await page.getByText("20000 rows", { exact: false }).or(page.getByText("20,000 rows", { exact: false })).first().waitFor();
    await until(async () => /waited \d+ ms/.test(await page.getByRole("status", { name: "Status bar" }).innerText()), "the waited time in the status bar");
  });

  it("draws the doubles with tick labels inside the canvas", async () => {
    await shown(page).getByRole("button", { name: "Chart", exact: true }).click();
    await shown(page).locator(".chart canvas").first().waitFor();
    const fit = await axisFit(page);
    assert.deepEqual(fit.overflows, []);
    const nf = new Intl.NumberFormat("en-US", { maximumFractionDigits: 12 });
    for (const [label, v] of fit.formats) assert.equal(label, nf.format(v));
    await screenshot(page, "en-US-chart-doubles");
    await shown(page).getByRole("button", { name: "Table", exact: true }).click();
  });

  it("shows a 3.x table's nanosecond times as times and its Int64 values whole", async () => {
    await run(page, "flight 3.x", env("QV_FLIGHT_DATABASE"), "SELECT * FROM digits", 4);
    assert.deepEqual(await gridCells(page), [
      ["2023-11-14T22:13:20.123456789Z", "9223372036854775807"],
      ["2023-11-14T22:13:20.12345679Z", "9007199254740993"],
      ["2023-11-14T22:13:20.123456791Z", "-9223372036854775808"],
      ["2023-11-14T22:13:20.123456792Z", "1"],
    ]);
  });

  it("shows IoTDB's Time column as times and its INT64 values whole", async () => {
    await run(page, "fake iotdb", "root.digits", "SELECT big FROM root.digits.d1", 2);
    assert.deepEqual(await gridCells(page), [
      ["2023-11-14T22:13:20.123Z", "9223372036854775807"],
      ["2023-11-14T22:13:20.124Z", "9007199254740993"],
    ]);
    // The chart's legend shows the value with its digits, not the double drawn (the
    // milliseconds of IoTDB's times keep the points apart on the time axis).
    await shown(page).getByRole("button", { name: "Chart", exact: true }).click();
    await shown(page).locator(".chart canvas").first().waitFor();
    const legend = await shown(page).locator(".chart").first().evaluate((el) => {
      const u = el.uplot;
      u.setCursor({ left: u.valToPos(u.data[0][1], "x"), top: 5 });
      return [...el.querySelectorAll(".u-legend .u-series")].map((s) => s.querySelector(".u-value")?.textContent);
    });
    assert.equal(legend[1], "9007199254740993");
    await shown(page).getByRole("button", { name: "Table", exact: true }).click();
  });

  it("gives a dashboard's table and single-value widgets every digit", async () => {
    const id = await call("create_dashboard", {
      request: { name: "Digits", description: null, layout: { columns: 12, rows: 8, gap: 8 }, refresh_interval: 0, time_range: { start: "now() - 1h", end: "now()", relative: { amount: 1, unit: "h" } } },
    });
    await call("add_widget_to_dashboard", {
      request: { dashboard_id: id, widget_type: "table", title: "Exact", position: { x: 0, y: 0, width: 6, height: 4 }, config: {}, query: "SELECT * FROM digits", database: `flight-3/${env("QV_FLIGHT_DATABASE")}`, refresh_interval: null },
    });
    // influxd's integers and nanosecond times in a table, and one value of influxd and of IoTDB.
    const widget = (widget_type, title, position, query, database) =>
      call("add_widget_to_dashboard", { request: { dashboard_id: id, widget_type, title, position, config: {}, query, database, refresh_interval: null } });
    await widget("table", "Influx digits", { x: 6, y: 0, width: 6, height: 4 }, "SELECT * FROM digits", "influx-1/e2e");
    await widget("metric", "Largest", { x: 0, y: 4, width: 3, height: 2 }, "SELECT big FROM digits LIMIT 1", "influx-1/e2e");
    await widget("metric", "IoTDB latest", { x: 3, y: 4, width: 3, height: 2 }, "SELECT big FROM root.digits.d1 ORDER BY TIME DESC", "iotdb/root.digits");
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Dashboards" }).click();
    await page.getByRole("button", { name: "Open Digits", exact: true }).first().click();
    await until(async () => (await gridCells(page, "Exact")).length === 4, "the widget's rows");
    const rows = await gridCells(page, "Exact");
    assert.deepEqual(rows[1], ["2023-11-14T22:13:20.12345679Z", "9007199254740993"]);
    assert.deepEqual(rows[2], ["2023-11-14T22:13:20.123456791Z", "-9223372036854775808"]);
    await until(async () => (await gridCells(page, "Influx digits")).length === 4, "the influxd widget's rows");
    assert.deepEqual((await gridCells(page, "Influx digits")).slice(0, 2), [
      ["2023-11-14T22:13:20.123456789Z", "9223372036854775807", "9007199254740993"],
      ["2023-11-14T22:13:20.12345679Z", "-9223372036854775808", "9007199254740995"],
    ]);
    // A widget's cell copies with every digit, as the query grid's does.
    await shown(page).getByRole("grid", { name: "Influx digits" }).getByRole("gridcell", { name: "9007199254740995", exact: true }).click();
    await page.keyboard.press("Control+C");
    await until(async () => (await lastCopy(page)) === "9007199254740995", "the widget's copied cell");
    const metric = (title) => shown(page).getByRole("figure", { name: title }).locator("strong");
    await until(async () => (await metric("Largest").count()) > 0, "the influxd value");
    assert.equal(await metric("Largest").innerText(), "9,223,372,036,854,775,807");
    await until(async () => (await metric("IoTDB latest").count()) > 0, "the IoTDB value");
    assert.equal(await metric("IoTDB latest").innerText(), "9,007,199,254,740,993");
    // Every digit in sight: the figure lies inside its widget.
    for (const title of ["Largest", "IoTDB latest"]) {
      const inside = await metric(title).evaluate((el) => {
        const box = el.closest(".widget").getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return el.scrollWidth <= el.clientWidth + 1 && r.left >= box.left && r.right <= box.right;
      });
      assert.ok(inside, `${title} fits its widget`);
    }
    await screenshot(page, "en-US-dashboard-digits");
  });

  it("cuts the grid at Maximum rows and says how many rows there were", async () => {
    await setMaxRows(5);
    await page.reload({ waitUntil: "load" });
    // The tabs kept from before the reload come back first.
    await page.getByRole("tablist", { name: "Workspace tabs" }).getByRole("tab").first().waitFor();
    await newQuery(page, "Connections", "New query", "Query editor");
    await run(page, "local influxd", "e2e", "SELECT v FROM doubles", 5);
    await shown(page).getByRole("note").getByText("The grid draws the first 5 of 20,000 rows", { exact: false }).waitFor();
    assert.equal((await gridCells(page)).length, 5);
    await setMaxRows(100000);
  });
});

describe("chart labels in Chinese", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("zh-CN");
    ({ browser, page } = await openPage("browser-results-zh", { timeout: 30000, step: it }));
    // The tabs kept from the English page come back first.
    await page.getByRole("tablist", { name: "工作区标签页" }).getByRole("tab").first().waitFor();
    await newQuery(page, "连接", "新建查询", "查询编辑器");
  });
  after(async () => {
    if (browser) await browser.close();
    await setLanguage("en-US");
  });

  it("draws the doubles with tick labels inside the canvas, in the page's number format", async () => {
    const db = shown(page).getByLabel("数据库", { exact: true });
    for (let i = 0; ; i++) {
      await shown(page).getByRole("combobox", { name: /^连接/ }).selectOption({ label: "local influxd" });
      await db.fill("e2e");
      await db.press("Tab");
      await page.waitForTimeout(200);
      if ((await db.inputValue()) === "e2e") break;
      if (i === 20) throw new Error("the query tab does not keep its database");
    }
    await typeQuery(page, "SELECT v FROM doubles");
    await shown(page).getByRole("button", { name: "执行", exact: true }).click();
    await until(async () => (await gridCells(page, "结果")).length > 0, "the rows");
    await shown(page).getByRole("button", { name: "图表", exact: true }).click();
    await shown(page).locator(".chart canvas").first().waitFor();
    const fit = await axisFit(page);
    assert.equal(fit.lang, "zh-CN");
    assert.deepEqual(fit.overflows, []);
    const nf = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 12 });
    for (const [label, v] of fit.formats) assert.equal(label, nf.format(v));
    await screenshot(page, "zh-CN-chart-doubles");
  });
});
