// A person's main road through the interface in Chromium, against the real core and real peers:
// a 1.x connection created, tested and connected through its form, the tree down to a
// measurement, queries and their results, errors and refusals as the core words them, history,
// saved queries, export, the language switch; a 2.x and an object-storage connection reaching
// their trees. Controls are found by role and accessible name only.
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, menuAction, openPage, origin, saveConnections, screenshot, setLanguage, stepWithScreenshot, storeConnection, token, typeQuery, until, v2Connection } from "./lib.mjs";

const it = stepWithScreenshot("failed-");

const influxPort = env("QV_INFLUX_PORT");
const influxUser = env("QV_INFLUX_USER");
const influxPassword = env("QV_INFLUX_PASSWORD");
const database = env("QV_INFLUX_DATABASE");

// A select element or a combobox of the interface's own: the option named `text`.
async function choose(page, field, text) {
  const tag = await field.evaluate((e) => e.tagName);
  if (tag === "SELECT") {
    await field.selectOption({ label: text });
    return;
  }
  await field.click();
  await page.getByRole("option", { name: text }).click();
}

// Opens the items named along `path`, a connection's name first and then the names under it,
// each found by its name at its own level (whatever else the tree holds), and answers the last.
async function expandTo(tree, path) {
  let item;
  for (const [i, name] of path.entries()) {
    item = tree.getByRole("treeitem", { name, exact: true, level: i + 1 }).first();
    await item.waitFor({ timeout: 15000 });
    if (i === path.length - 1) break;
    if ((await item.getAttribute("aria-expanded")) === "false") {
      await item.click();
      await item.press("ArrowRight");
    }
    await until(async () => (await item.getAttribute("aria-expanded")) === "true", `${name} to open`);
  }
  return item;
}

// The connection item named `name` selected, and its Connect button pressed when it is not
// connected yet.
async function connectFromTree(page, name) {
  const tree = page.getByRole("tree", { name: "Connections" });
  await tree.getByRole("treeitem", { name, exact: true, level: 1 }).click();
  const connect = page.getByRole("button", { name: "Connect", exact: true });
  const disconnect = page.getByRole("button", { name: "Disconnect", exact: true });
  await connect.or(disconnect).first().waitFor();
  if (await connect.count()) await connect.first().click();
  await disconnect.first().waitFor();
}

// What the grid shows: the column names and the cell texts of each row drawn.
async function gridRows(page) {
  const grid = page.getByRole("grid", { name: "Results" });
  await grid.waitFor();
  return grid.evaluate((g) => ({
    columns: [...g.querySelectorAll('[role="columnheader"]')].map((c) => c.textContent.trim()),
    rows: [...g.querySelectorAll('[role="rowgroup"]:last-child [role="row"]')].map((r) =>
      [...r.querySelectorAll('[role="gridcell"]')].map((c) => c.textContent),
    ),
  }));
}

// Exports the last result to `target` through the export dialog (a path field in a browser, or
// a download), and answers the file's lines.
async function exportTo(page, target) {
  await page.getByRole("button", { name: "Export", exact: true }).click();
  const dialog = page.getByRole("dialog").last();
  await dialog.waitFor();
  const format = dialog.getByLabel("Format");
  if (await format.count()) await choose(page, format, "CSV");
  const path = dialog.getByLabel("File path");
  rmSync(target, { force: true });
  if (await path.count()) {
    await path.fill(target);
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await until(() => existsSync(target), "the exported file");
  } else {
    const download = page.waitForEvent("download");
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await (await download).saveAs(target);
  }
  await dialog.getByRole("status").getByText(/\d/).first().waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  return readFileSync(target, "utf8").trim().split(/\r?\n/);
}

async function influx(statement) {
  const url = new URL(`http://127.0.0.1:${influxPort}/query`);
  url.searchParams.set("q", statement);
  url.searchParams.set("u", influxUser);
  url.searchParams.set("p", influxPassword);
  return (await fetch(url, { method: "POST" })).json();
}

// The query tab of the connection made through the form: a new one when none is open yet.
async function queryTab(page) {
  const editor = page.getByRole("textbox", { name: "Query editor" });
  if (await editor.count()) return editor.first();
  await page.getByRole("button", { name: "New query" }).first().click();
  await editor.first().waitFor();
  const connection = page.getByLabel("Connection", { exact: true });
  if (await connection.count()) await choose(page, connection.first(), "local influxd");
  return editor.first();
}

// Replaces the editor's text and runs it: with the Run button, or with its shortcut.
async function runQuery(page, text, { button = false } = {}) {
  await queryTab(page);
  await typeQuery(page, text);
  if (button) await page.getByRole("button", { name: "Run", exact: true }).click();
  else await page.keyboard.press("Control+Enter");
}

describe("the workspace in English", () => {
  let browser;
  let page;

  before(async () => {
    await setLanguage("en-US");
    ({ browser, page } = await openPage("browser-workspace", { timeout: 15000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("draws the connections list", async () => {
    await page.getByRole("button", { name: "New connection" }).first().waitFor();
    await screenshot(page, "en-US-start");
  });

  it("creates, tests and connects a 1.x connection through its form", async () => {
    await page.getByRole("button", { name: "New connection" }).first().click();
    const form = page.getByRole("dialog", { name: "New connection" });
    await form.waitFor();
    await form.getByLabel("Name", { exact: true }).fill("local influxd");
    await form.getByLabel("Host", { exact: true }).fill("127.0.0.1");
    await form.getByLabel("Port", { exact: true }).fill(influxPort);
    await form.getByLabel("Username", { exact: true }).fill(influxUser);
    await form.getByLabel("Password", { exact: true }).fill(influxPassword);
    await form.getByLabel("Database", { exact: true }).fill(database);
    await screenshot(page, "en-US-connection-form");
    await form.getByRole("button", { name: "Test connection", exact: true }).click();
    await form.getByText(/\d+\s*ms/).first().waitFor({ timeout: 20000 });
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "hidden" });

    const tree = page.getByRole("tree", { name: "Connections" });
    const item = tree.getByRole("treeitem", { name: /local influxd/ });
    await item.first().waitFor();
    await item.first().click();
    await page.getByRole("button", { name: "Connect", exact: true }).first().click();
    const saved = (await call("get_connections")).find((c) => c.name === "local influxd");
    assert.ok(saved, "the connection was saved");
    await until(async () => {
      const s = await call("get_connection_status", { connectionId: saved.id });
      return s?.status === "connected";
    }, "the connection to connect");
    await page.getByRole("status").getByText(/connected/i).first().waitFor();
  });

  it("expands the tree down to a measurement", async () => {
    const tree = page.getByRole("tree", { name: "Connections" });
    const measurement = await expandTo(tree, ["local influxd", database, "cpu"]);
    assert.ok(await measurement.isVisible());
    await screenshot(page, "en-US-tree");
  });

  it("runs a query and shows its rows in the grid and the status bar", async () => {
    await runQuery(page, `SELECT * FROM "${database}"."autogen"."cpu"`, { button: true });
    const grid = page.getByRole("grid", { name: "Results" });
    await grid.waitFor();
    await page.getByRole("status").getByText("6 rows").waitFor();
    for (const value of ["0.5", "1.5", "2.5"]) await grid.getByText(value, { exact: true }).first().waitFor();
    await screenshot(page, "en-US-results");
  });

  it("shows every series of a GROUP BY answer", async () => {
    await runQuery(page, `SELECT mean("usage") FROM "${database}"."autogen"."cpu" GROUP BY "host"`);
    await page.getByRole("status").getByText("3 rows").waitFor();
    const shown = await page.getByRole("region", { name: "Query result" }).innerText();
    for (const host of ["a", "b", "c"]) assert.match(shown, new RegExp(`host\\W+${host}\\b`), shown);
    await screenshot(page, "en-US-group-by");
  });

  it("shows a statement error as the core words it", async () => {
    await runQuery(page, "SELEC 1");
    await page.getByText(/found SELEC/).first().waitFor();
  });

  it("shows the statement controller's refusal of a DROP, and drops nothing", async () => {
    await runQuery(page, `DROP DATABASE "${database}"`);
    await page.getByRole("alert").or(page.getByText(/DROP/i)).first().waitFor();
    const answer = await influx("SHOW DATABASES");
    const names = answer.results[0].series[0].values.map((v) => v[0]);
    assert.ok(names.includes(database), JSON.stringify(names));
  });

  it("keeps history and saved queries", async () => {
    await runQuery(page, `SELECT count("usage") FROM "${database}"."autogen"."cpu"`);
    await page.getByRole("status").getByText("1 rows").or(page.getByRole("status").getByText("1 row")).first().waitFor();
    await page.getByRole("button", { name: "History", exact: true }).click();
    await page.getByRole("dialog", { name: "Query history" }).getByText(`SELECT count("usage")`).first().waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "hidden" });
    await page.getByRole("button", { name: "Save query", exact: true }).click();
    const dialog = page.getByRole("dialog").last();
    await dialog.getByLabel("Name", { exact: true }).fill("usage count");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("button", { name: "Saved queries", exact: true }).click();
    await page.getByRole("dialog", { name: "Saved queries" }).getByText("usage count").first().waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "hidden" });
  });

  it("exports a result to a CSV file with the rows of the grid", async () => {
    await runQuery(page, `SELECT * FROM "${database}"."autogen"."cpu"`);
    await page.getByRole("status").getByText("6 rows").waitFor();
    const lines = await exportTo(page, join(env("QV_EXPORT_DIR"), "cpu.csv"));
    const shown = await gridRows(page);
    assert.equal(lines.length, 7, lines.join("\n"));
    assert.equal(lines.length, shown.rows.length + 1, lines.join("\n"));
    assert.deepEqual(lines[0].split(","), shown.columns);
    assert.deepEqual(lines.slice(1).map((l) => l.split(",")).sort(), shown.rows.map((r) => r.map((c) => (c === "null" ? "" : c))).sort());
  });

  it("exports every series of a GROUP BY answer, as the grid shows them", async () => {
    await runQuery(page, `SELECT mean("usage") FROM "${database}"."autogen"."cpu" GROUP BY "host"`);
    await page.getByRole("status").getByText("3 rows").waitFor();
    // The grid's rows, series by series, each led by its name and its tag as the file leads them.
    const series = page.getByRole("tablist", { name: "Series" }).getByRole("tab");
    assert.equal(await series.count(), 3);
    const expected = [];
    let columns;
    for (let i = 0; i < 3; i++) {
      await series.nth(i).click();
      const label = await series.nth(i).innerText();
      const [, name, host] = label.match(/^(\S+) \(host=(\S+)\)$/);
      const shown = await gridRows(page);
      columns = shown.columns;
      for (const row of shown.rows) expected.push([name, host, ...row]);
    }
    const lines = await exportTo(page, join(env("QV_EXPORT_DIR"), "by-host.csv"));
    assert.deepEqual(lines[0].split(","), ["name", "host", ...columns], lines.join("\n"));
    assert.deepEqual(lines.slice(1).map((l) => l.split(",")), expected, lines.join("\n"));
  });

  it("reaches the tree of a 2.x connection and of an object-storage connection", async () => {
    await saveConnections([v2Connection("fake-v2"), storeConnection("store")]);
    await page.reload({ waitUntil: "load" });
    // The tab comes back with the text typed last, even right before the reload.
    const editor = page.getByRole("textbox", { name: "Query editor" });
    await until(async () => /GROUP BY "host"/.test(await editor.innerText()), "the tab's text after the reload");
    const tree = page.getByRole("tree", { name: "Connections" });
    await connectFromTree(page, "fake 2.x");
    await expandTo(tree, ["fake 2.x", env("QV_V2_BUCKET")]);
    await connectFromTree(page, "local store");
    await expandTo(tree, ["local store", env("QV_S3_BUCKET"), "top.txt"]);
    await expandTo(tree, ["local store", env("QV_S3_BUCKET"), "logs", "one.txt"]);
    await screenshot(page, "en-US-trees");
  });

  it("exports the settings to a path asked for by the page, and imports them back", async () => {
    await menuAction(page, "preferences");
    const file = join(env("QV_EXPORT_DIR"), "settings.json");
    await page.getByRole("button", { name: "Export settings", exact: true }).click();
    let dialog = page.getByRole("dialog", { name: "Export settings" });
    await dialog.getByLabel("File path", { exact: true }).fill(file);
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("status").getByText("Settings exported").waitFor();
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert.deepEqual(saved.connections.map((c) => c.name).sort(), ["fake 2.x", "local influxd", "local store"]);
    assert.ok(!JSON.stringify(saved).includes(influxPassword), "no password in clear");

    // A relative path is refused as the core words it, and the dialog stays open.
    await call("delete_connection", { connectionId: "fake-v2" });
    await page.getByRole("button", { name: "Import settings", exact: true }).click();
    dialog = page.getByRole("dialog", { name: "Import settings" });
    await dialog.getByLabel("File path", { exact: true }).fill("settings.json");
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await dialog.getByRole("alert").getByText("Invalid file path").waitFor();
    await dialog.getByLabel("File path", { exact: true }).fill(file);
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("status").getByText("Settings imported").waitFor();
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "fake 2.x", exact: true }).waitFor();
    assert.ok((await call("get_connections")).some((c) => c.id === "fake-v2"));
  });

  it("switches to Chinese, in the page and in the native menu", async () => {
    // The menu's preferences item opens the settings screen.
    await menuAction(page, "preferences");
    // The page asks the core to rebuild its menu through the same command the window's page uses.
    const menuCalls = [];
    const watch = (r) => r.url().includes("/ipc/update_menu_language") && menuCalls.push(r.postDataJSON());
    page.on("request", watch);
    await choose(page, page.getByLabel("Language", { exact: true }), "中文");
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === "zh-CN", "the page in Chinese");
    page.off("request", watch);
    assert.deepEqual(menuCalls, [{ language: "zh-CN" }]);
    const menu = await (await fetch(`${origin()}/menu`, { headers: { Authorization: `Bearer ${token()}` } })).json();
    assert.equal(menu.menus[0].text, "文件");
    await page.getByRole("menubar").getByText("文件", { exact: true }).waitFor();
    await screenshot(page, "zh-CN-settings");
    await page.goto(`${origin()}/`, { waitUntil: "load" });
    await page.getByRole("tree").first().waitFor();
    await screenshot(page, "zh-CN-start");
    // The main screen in Chinese: the tree open and an answer in the grid.
    const tree = page.getByRole("tree").first();
    await tree.getByRole("treeitem", { name: "local influxd", exact: true }).click();
    await page.getByRole("button", { name: "连接", exact: true }).click();
    await expandTo(tree, ["local influxd", database, "cpu"]);
    const editor = page.getByRole("textbox", { name: "查询编辑器", exact: true });
    await editor.click();
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Delete");
    await page.keyboard.insertText(`SELECT * FROM "${database}"."autogen"."cpu"`);
    await page.keyboard.press("Control+Enter");
    await page.getByRole("grid", { name: "结果" }).getByText("2.5", { exact: true }).waitFor();
    await screenshot(page, "zh-CN-results");
    assert.deepEqual(browser.refusals(), []);
  });
});
