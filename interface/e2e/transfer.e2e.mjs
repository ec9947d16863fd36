// Data transfer and administration through the interface, against the real core and real peers:
// a 1,000-row CSV imported through its column mappings into influxd and counted with the influx
// client, an import stopped at a bad value saying how far it got, a JSON file imported with its
// types, an import whose page was reloaded told to the next page, points written with a bad row
// and its error shown and with backslashes kept, a query and a table exported,
// databases and retention policies created, altered and dropped, buckets of the 2.x server, and
// storage groups and timeseries of the IoTDB server. Controls are found by role and name only.
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, fillOverDefault, origin, token, influxCli, influxConnection, iotdbConnection, menuAction, openArea, openPage, saveConnections, screenshot, seriesValues, setLanguage, stepWithScreenshot, until, v2Connection } from "./lib.mjs";

const it = stepWithScreenshot("failed-transfer-", { timeout: 90000, escape: true });

const database = env("QV_INFLUX_DATABASE");
const exportDir = env("QV_EXPORT_DIR");

async function choose(field, label) {
  await field.selectOption({ label });
}

// A confirmation that names what it removes, answered with its danger button.
async function confirmRemoval(page, title, named, button) {
  const dialog = page.getByRole("dialog", { name: title });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), new RegExp(named.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  await dialog.getByRole("button", { name: button, exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
}

function csvOf(rows) {
  const lines = ["time,host,region,value,ok"];
  const start = Date.UTC(2024, 0, 1);
  for (let i = 0; i < rows; i++)
    lines.push(`${new Date(start + i * 1000).toISOString()},host-${i % 7},"east, ${i % 3}",${(i * 0.5).toFixed(1)},${i % 2 === 0}`);
  return lines.join("\n") + "\n";
}

describe("data transfer and administration in English", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("en-US");
    await saveConnections([influxConnection("influx-1"), v2Connection("influx-2"), iotdbConnection("iotdb")], ["influx-1", "influx-2", "iotdb"]);
    ({ browser, page } = await openPage("browser-transfer", { timeout: 20000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("imports a 1,000-row CSV through its mappings, and influx counts the points", async () => {
    const file = join(exportDir, "readings.csv");
    writeFileSync(file, csvOf(1000));
    const screen = await openArea(page, "Data transfer");
    await choose(screen.getByLabel("Connection", { exact: true }), "local influxd");
    await until(async () => (await screen.getByLabel("Database", { exact: true }).inputValue()) === database, "the database to be chosen");
    await screen.getByRole("button", { name: "Import", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Import a file" });
    await dialog.getByLabel("File", { exact: true }).setInputFiles(file);
    const preview = dialog.getByRole("table", { name: "First rows of the file" });
    await preview.getByText("2024-01-01T00:00:00.000Z").waitFor();
    assert.equal(await preview.getByRole("row").count(), 11, "the header and ten rows");
    await dialog.getByText("1000 rows · columns: 5").waitFor();
    // What the page guessed: the time, tags and typed fields.
    assert.equal(await dialog.getByLabel("Use of time").inputValue(), "time");
    assert.equal(await dialog.getByLabel("Use of host").inputValue(), "tag");
    assert.equal(await dialog.getByLabel("Use of value").inputValue(), "field");
    assert.equal(await dialog.getByLabel("Type of value").inputValue(), "number");
    assert.equal(await dialog.getByLabel("Type of ok").inputValue(), "boolean");
    // The region goes in as a field of text, under another name.
    await dialog.getByLabel("Use of region").selectOption("field");
    await dialog.getByLabel("Type of region").selectOption("string");
    await dialog.getByLabel("Name written for region").fill("zone");
    await dialog.getByLabel("Measurement", { exact: true }).fill("readings");
    await screenshot(page, "en-US-import");
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await dialog.getByRole("status").getByText("Import finished: 1000 rows imported, 0 failed").waitFor({ timeout: 60000 });
    assert.equal(await dialog.getByRole("progressbar", { name: "Import progress" }).getAttribute("value"), "1000");
    await screenshot(page, "en-US-import-done");
    await page.keyboard.press("Escape");

    assert.equal(seriesValues(influxCli('SELECT count("value") FROM "readings"'))[0][1], 1000);
    assert.deepEqual(seriesValues(influxCli('SHOW TAG KEYS FROM "readings"')).map((v) => v[0]), ["host"]);
    const fields = Object.fromEntries(seriesValues(influxCli('SHOW FIELD KEYS FROM "readings"')));
    assert.deepEqual(fields, { ok: "boolean", value: "float", zone: "string" });
    const first = influxCli('SELECT * FROM "readings" ORDER BY time ASC LIMIT 1');
    const row = Object.fromEntries(first.results[0].series[0].columns.map((c, i) => [c, seriesValues(first)[0][i]]));
    assert.equal(row.time, Date.UTC(2024, 0, 1) * 1e6);
    assert.equal(row.zone, "east, 0");
  });

  it("stops a write at the core's check, naming the line, and shows the failed batch of another", async () => {
    const screen = await openArea(page, "Data transfer");
    await screen.getByRole("button", { name: "Write data", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Write data" });
    const data = dialog.getByLabel("Data", { exact: true });
    await data.fill("written,host=a v=1 1700000000000000000\nwritten\nwritten,host=b v=2 1700000000000000000");
    await dialog.getByRole("button", { name: "Write data", exact: true }).click();
    const alert = dialog.getByRole("alert");
    await alert.getByText(/^Row 2 is malformed: /).first().waitFor();
    await alert.getByText("Line 2:").waitFor();
    assert.equal(seriesValues(influxCli('SHOW MEASUREMENTS WITH MEASUREMENT = "written"')).length, 0, "nothing was written");

    // A line of the right shape that the server refuses: its batch fails, the others are written.
    await data.fill('written,host=a v=1 1700000000000000000\nwritten,host=c v="text" 1700000000000000000\nwritten,host=b v=2 1700000000000000000');
    await dialog.getByLabel("Batch size", { exact: true }).fill("1");
    await dialog.getByRole("button", { name: "Check", exact: true }).click();
    await dialog.getByRole("region", { name: "Conversion preview" }).waitFor();
    await dialog.getByRole("button", { name: "Write data", exact: true }).click();
    await dialog.getByRole("status").getByText("Write finished with 1 error").waitFor();
    const errors = dialog.getByRole("list", { name: "Errors" }).getByRole("listitem");
    assert.equal(await errors.count(), 1);
    assert.match(await errors.first().innerText(), /Batch write failed/);
    await screenshot(page, "en-US-write-errors");
    const written = influxCli('SELECT count("v") FROM "written"');
    assert.equal(seriesValues(written)[0]?.[1], 2, JSON.stringify(written));

    // The core's template for a new measurement fills the text.
    await dialog.getByRole("button", { name: "Fill with a template", exact: true }).click();
    await until(async () => /new_measurement/.test(await data.inputValue()), "the template");

    // Points typed one by one: the one without a field is named, the other written.
    await dialog.getByRole("radio", { name: "Points" }).check();
    await dialog.getByLabel("Measurement of point 1").fill("typed");
    await dialog.getByLabel("Tags of point 1").fill("host=a");
    await dialog.getByLabel("Fields of point 1").fill("v=1.5,ok=true");
    await dialog.getByRole("button", { name: "Add point", exact: true }).click();
    await dialog.getByLabel("Tags of point 2").fill("host=b");
    await dialog.getByRole("button", { name: "Write data", exact: true }).click();
    await dialog.getByRole("status").getByText("Wrote 1 point, 1 failed").waitFor();
    const pointErrors = dialog.getByRole("list", { name: "Errors" });
    await pointErrors.getByText(/Point 2: .*A data point needs at least one field/).waitFor();
    // Backslashes in a quoted text stay as typed: only \" and \\ are escapes.
    await dialog.getByRole("button", { name: "Remove point 2" }).click();
    await dialog.getByLabel("Measurement of point 1").fill("paths");
    await dialog.getByLabel("Tags of point 1").fill("");
    await dialog.getByLabel("Fields of point 1").fill(String.raw`path="C:\Users\me\new",re="\d+\.\d+",q="say \"hi\" \\ end"`);
    await dialog.getByRole("button", { name: "Write data", exact: true }).click();
    await dialog.getByRole("status").getByText("Wrote 1 point, 0 failed").waitFor();
    const paths = influxCli('SELECT "path", "re", "q" FROM "paths"');
    assert.deepEqual(seriesValues(paths)[0].slice(1), [String.raw`C:\Users\me\new`, String.raw`\d+\.\d+`, String.raw`say "hi" \ end`]);
    await page.keyboard.press("Escape");
    assert.equal(seriesValues(influxCli('SELECT count("v") FROM "typed"'))[0][1], 1);
  });

  it("stops an import at a bad value on row 15,001 of 20,000, saying so, with 15,000 rows stored", async () => {
    const file = join(exportDir, "stops.csv");
    const lines = ["time,host,value"];
    for (let i = 0; i < 20000; i++) lines.push(`${1704067200000000000n + BigInt(i)},h${i % 5},${i === 15000 ? "abc" : i}`);
    writeFileSync(file, lines.join("\n") + "\n");
    const screen = await openArea(page, "Data transfer");
    await choose(screen.getByLabel("Connection", { exact: true }), "local influxd");
    await until(async () => (await screen.getByLabel("Database", { exact: true }).inputValue()) === database, "the database to be chosen");
    await screen.getByRole("button", { name: "Import", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Import a file" });
    await dialog.getByLabel("File", { exact: true }).setInputFiles(file);
    await dialog.getByText("20000 rows · columns: 3").waitFor();
    await dialog.getByLabel("Measurement", { exact: true }).fill("stops");
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await dialog.getByRole("status").getByText("Import stopped at row 15001: 15000 rows imported, 0 failed").waitFor({ timeout: 60000 });
    await dialog.getByRole("list", { name: "Errors" }).getByText(/abc/).waitFor();
    await screenshot(page, "en-US-import-stopped");
    await page.keyboard.press("Escape");
    assert.equal(seriesValues(influxCli('SELECT count("value") FROM "stops"'))[0][1], 15000);
  });

  it("imports a JSON file with the types it writes, and guesses free texts as a field, saying why", async () => {
    const file = join(exportDir, "typed.json");
    const rows = Array.from({ length: 30 }, (_, i) => `{"time":${1704067200000000000n + BigInt(i)},"a":${20 + i}.0,"b":${i === 0 ? "-0.0" : "1.0"},"c":1e20,"note":"${i === 0 ? "" : `note ${i}`}","code":"${String(501 + i).padStart(5, "0")}","host":"h${i % 3}"}`);
    writeFileSync(file, `[${rows.join(",")}]`);
    const screen = await openArea(page, "Data transfer");
    await choose(screen.getByLabel("Connection", { exact: true }), "local influxd");
    await until(async () => (await screen.getByLabel("Database", { exact: true }).inputValue()) === database, "the database to be chosen");
    await screen.getByRole("button", { name: "Import", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Import a file" });
    await dialog.getByLabel("File", { exact: true }).setInputFiles(file);
    await dialog.getByText("30 rows · columns: 7").waitFor();
    for (const column of ["a", "b", "c"]) assert.equal(await dialog.getByLabel(`Type of ${column}`, { exact: true }).inputValue(), "number", column);
    // Free texts and codes become text fields, repeated hosts a tag, each with its reason.
    for (const column of ["note", "code"]) assert.equal(await dialog.getByLabel(`Use of ${column}`, { exact: true }).inputValue(), "field", column);
    assert.equal(await dialog.getByLabel("Use of host").inputValue(), "tag");
    assert.match(await dialog.getByLabel("Use of note").getAttribute("aria-describedby").then((id) => dialog.locator(`#${id}`).innerText()), /^Rows: 29, different values: 29; mostly different, so a text field/);
    assert.match(await dialog.getByLabel("Use of host").getAttribute("aria-describedby").then((id) => dialog.locator(`#${id}`).innerText()), /^Rows: 30, different values: 3; they repeat, so a tag/);
    await dialog.getByLabel("Measurement", { exact: true }).fill("typed_json");
    await screenshot(page, "en-US-import-json");
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await dialog.getByRole("status").getByText("Import finished: 30 rows imported, 0 failed").waitFor({ timeout: 60000 });
    await page.keyboard.press("Escape");

    const fields = Object.fromEntries(seriesValues(influxCli('SHOW FIELD KEYS FROM "typed_json"')));
    assert.deepEqual(fields, { a: "float", b: "float", c: "float", code: "string", note: "string" });
    const answer = influxCli('SELECT * FROM "typed_json" ORDER BY time ASC LIMIT 1');
    const first = Object.fromEntries(answer.results[0].series[0].columns.map((c, i) => [c, seriesValues(answer)[0][i]]));
    assert.equal(first.a, 20);
    assert.ok(Object.is(first.b, -0), `b is ${first.b}`);
    assert.equal(first.c, 1e20);
    assert.equal(first.note, "");
    assert.equal(first.code, "00501");
    assert.equal(first.host, "h0");
  });

  it("exports a query with its estimate, with the rows of the grid", async () => {
    // A new query tab takes the connection chosen in the tree.
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "New query" }).first().click();
    const editor = page.getByRole("textbox", { name: "Query editor" });
    await editor.click();
    await page.keyboard.insertText(`SELECT * FROM "${database}"."autogen"."cpu"`);
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await page.getByRole("status").getByText("4 rows").waitFor();
    await page.getByRole("button", { name: "Export", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Export result" });
    await dialog.getByText(/About 4 rows, about \d/).waitFor();
    const target = join(exportDir, "query.csv");
    rmSync(target, { force: true });
    await fillOverDefault(dialog.getByLabel("File path"), target, "the file in the downloads folder");
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await dialog.getByRole("status").getByText(/Exported 4 rows/).waitFor();
    await page.keyboard.press("Escape");
    const lines = readFileSync(target, "utf8").trim().split(/\r?\n/);
    const grid = page.getByRole("grid", { name: "Results" });
    const shown = await grid.evaluate((g) => ({
      columns: [...g.querySelectorAll('[role="columnheader"]')].map((c) => c.textContent.trim()),
      rows: [...g.querySelectorAll('[role="rowgroup"]:last-child [role="row"]')].map((r) => [...r.querySelectorAll('[role="gridcell"]')].map((c) => c.textContent)),
    }));
    assert.deepEqual(lines[0].split(","), shown.columns);
    assert.equal(lines.length, 5, lines.join("\n"));
    assert.deepEqual(lines.slice(1).map((l) => l.split(",")).sort(), shown.rows.map((r) => r.map((c) => (c === "null" ? "" : c))).sort());
  });

  it("exports a table from the tree's menu with its estimate", async () => {
    const tree = page.getByRole("tree", { name: "Connections" });
    const conn = tree.getByRole("treeitem", { name: "local influxd", exact: true, level: 1 });
    if ((await conn.getAttribute("aria-expanded")) === "false") {
      await conn.click();
      await conn.press("ArrowRight");
    }
    const db = tree.getByRole("treeitem", { name: database, exact: true, level: 2 });
    await db.waitFor();
    if ((await db.getAttribute("aria-expanded")) === "false") {
      await db.click();
      await db.press("ArrowRight");
    }
    const cpu = tree.getByRole("treeitem", { name: "cpu", exact: true, level: 3 }).first();
    await cpu.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Export measurement" }).click();
    const dialog = page.getByRole("dialog", { name: "Export table cpu" });
    await dialog.getByText(/About 4 rows/).waitFor();
    await dialog.getByLabel("Format").selectOption({ label: "JSON" });
    const target = join(exportDir, "cpu.json");
    rmSync(target, { force: true });
    await fillOverDefault(dialog.getByLabel("File path"), target, "the file in the downloads folder");
    await screenshot(page, "en-US-export-table");
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await dialog.getByRole("status").getByText(/Exported 4 rows/).waitFor();
    await page.keyboard.press("Escape");
    assert.ok(existsSync(target));
    assert.match(readFileSync(target, "utf8"), /usage/);
  });

  it("creates, alters and drops a database and a retention policy, asking before each removal", async () => {
    const screen = await openArea(page, "Administration");
    await choose(screen.getByLabel("Connection", { exact: true }), "local influxd");
    await screen.getByRole("button", { name: "New database", exact: true }).click();
    let form = page.getByRole("dialog", { name: "New database" });
    await form.getByLabel("Database name").fill("admin_db");
    await form.getByRole("button", { name: "Create", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    await screen.getByRole("list", { name: "Database list" }).getByRole("button", { name: "admin_db", exact: true }).click();
    assert.ok(seriesValues(influxCli("SHOW DATABASES")).some((v) => v[0] === "admin_db"));

    const detail = screen.getByRole("region", { name: "Database admin_db" });
    await detail.getByRole("button", { name: "New retention policy", exact: true }).click();
    form = page.getByRole("dialog", { name: "New retention policy" });
    await form.getByLabel("Policy name").fill("week");
    await form.getByLabel("Duration", { exact: true }).fill("7d");
    await form.getByRole("button", { name: "Create", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    const policies = detail.getByRole("table", { name: "Retention policies" });
    await policies.getByRole("rowheader", { name: "week" }).waitFor();
    const rp = () => seriesValues(influxCli("SHOW RETENTION POLICIES ON admin_db")).find((v) => v[0] === "week");
    assert.equal(rp()[1], "168h0m0s");

    // A duration the core refuses is shown as it words it, and nothing changes.
    await detail.getByRole("button", { name: "Alter retention policy week" }).click();
    form = page.getByRole("dialog", { name: "Alter retention policy week" });
    await form.getByLabel("Duration", { exact: true }).fill("soon");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.getByRole("alert").waitFor();
    assert.equal(rp()[1], "168h0m0s");
    await form.getByLabel("Duration", { exact: true }).fill("14d");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    await until(() => rp()?.[1] === "336h0m0s", "the altered duration");
    await screenshot(page, "en-US-admin-influx");

    await detail.getByRole("button", { name: "Drop retention policy week" }).click();
    await confirmRemoval(page, "Drop retention policy", "week", "Drop");
    await until(() => !rp(), "the policy to go");
    await screen.getByRole("button", { name: "Drop database admin_db" }).click();
    await confirmRemoval(page, "Drop database", "admin_db", "Drop");
    await until(() => !seriesValues(influxCli("SHOW DATABASES")).some((v) => v[0] === "admin_db"), "the database to go");
    await screen.getByRole("list", { name: "Database list" }).getByRole("button", { name: "admin_db", exact: true }).waitFor({ state: "detached" });

    // A measurement's keys and newest rows, and the database's structure.
    await screen.getByRole("list", { name: "Database list" }).getByRole("button", { name: database, exact: true }).click();
    await screen.getByRole("list", { name: "Measurements" }).getByRole("button", { name: "cpu", exact: true }).click();
    const cpu = screen.getByRole("region", { name: "Measurement cpu" });
    await cpu.getByRole("table", { name: "Tag and field keys" }).getByText("usage", { exact: true }).waitFor();
    // The newest rows come with an answer of their own, drawn whole when it arrives.
    await cpu.getByRole("table", { name: "Newest rows" }).waitFor();
    assert.equal(await cpu.getByRole("table", { name: "Newest rows" }).getByRole("row").count(), 5);
    await cpu.getByRole("button", { name: "Count", exact: true }).click();
    await cpu.getByRole("table", { name: "Count" }).getByRole("cell", { name: "4", exact: true }).waitFor();
    await screen.getByRole("button", { name: "Export structure", exact: true }).click();
    const structure = page.getByRole("dialog", { name: `Structure of the database ${database}` });
    await structure.getByText(/"cpu"/).first().waitFor();
    await page.keyboard.press("Escape");
  });

  it("lists the 2.x organisations, creates a bucket and deletes it after asking", async () => {
    const screen = await openArea(page, "Administration");
    await choose(screen.getByLabel("Connection", { exact: true }), "fake 2.x");
    await screen.getByRole("list", { name: "Organization list" }).getByRole("button", { name: env("QV_V2_ORG"), exact: true }).waitFor();
    await screen.getByRole("table", { name: "Organization details" }).waitFor();
    await screen.getByRole("button", { name: "New bucket", exact: true }).click();
    const form = page.getByRole("dialog", { name: "New bucket" });
    await form.getByLabel("Bucket name").fill("e2e-new");
    await form.getByLabel("Retention", { exact: true }).fill("2");
    await form.getByRole("button", { name: "Create", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    const list = screen.getByRole("list", { name: "Bucket list" });
    await list.getByRole("button", { name: "e2e-new", exact: true }).click();
    await screen.getByRole("table", { name: "Bucket details" }).getByText("2d", { exact: true }).waitFor();
    const info = await call("get_bucket_info", { connectionId: "influx-2", bucketName: "e2e-new" });
    assert.equal(info.retentionPeriod, 172800);
    await screenshot(page, "en-US-admin-buckets");
    await screen.getByRole("button", { name: "Delete bucket e2e-new" }).click();
    await confirmRemoval(page, "Delete bucket", "e2e-new", "Delete");
    await list.getByRole("button", { name: "e2e-new", exact: true }).waitFor({ state: "detached" });
    assert.ok(!(await call("get_influxdb2_buckets", { connectionId: "influx-2", orgName: env("QV_V2_ORG") })).includes("e2e-new"));
  });

  it("opens from the menu, the connection's menu and the tree's statistics item", async () => {
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
    await menuAction(page, "import_data");
    const importing = page.getByRole("dialog", { name: "Import a file" });
    await importing.waitFor();
    assert.equal(await importing.getByLabel("Connection", { exact: true }).inputValue(), "influx-1");
    await page.keyboard.press("Escape");
    await importing.waitFor({ state: "hidden" });

    await page.getByRole("button", { name: "More connection actions" }).click();
    const menu = page.getByRole("menu");
    for (const item of ["Write data", "Import", "Data transfer"]) await menu.getByRole("menuitem", { name: item, exact: true }).waitFor();
    await menu.getByRole("menuitem", { name: "Administration", exact: true }).click();
    await page.getByRole("region", { name: "Administration", exact: true }).waitFor();

    const tree = page.getByRole("tree", { name: "Connections" });
    const db = tree.getByRole("treeitem", { name: database, exact: true, level: 2 });
    await db.click({ button: "right" });
    await page.getByRole("menuitem", { name: /Database stat/ }).click();
    const screen = page.getByRole("region", { name: "Administration", exact: true });
    await screen.getByRole("region", { name: `Database ${database}` }).getByRole("table", { name: "Statistics" }).waitFor();

    // The database's menu writes into it.
    await db.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Write data", exact: true }).click();
    const writing = page.getByRole("dialog", { name: "Write data" });
    await until(async () => (await writing.getByLabel("Database", { exact: true }).inputValue()) === database, "the database of the node");
    await page.keyboard.press("Escape");
    await writing.waitFor({ state: "hidden" });

    // The tree's drop asks first, naming the measurement, and drops nothing on cancel.
    if ((await db.getAttribute("aria-expanded")) === "false") {
      await db.click();
      await db.press("ArrowRight");
    }
    const typed = tree.getByRole("treeitem", { name: "typed", exact: true, level: 3 });
    await typed.click({ button: "right" });
    await page.getByRole("menuitem", { name: /Drop measurement/ }).click();
    let ask = page.getByRole("dialog", { name: "Drop measurement" });
    await ask.getByText(/typed/).waitFor();
    await ask.getByRole("button", { name: "Cancel", exact: true }).last().click();
    assert.ok(seriesValues(influxCli("SHOW MEASUREMENTS")).some((v) => v[0] === "typed"));
    await typed.click({ button: "right" });
    await page.getByRole("menuitem", { name: /Drop measurement/ }).click();
    await confirmRemoval(page, "Drop measurement", "typed", "Drop");
    await until(() => !seriesValues(influxCli("SHOW MEASUREMENTS")).some((v) => v[0] === "typed"), "the measurement to go");
    await typed.waitFor({ state: "detached" });
  });

  it("creates and drops an IoTDB timeseries and storage group", async () => {
    const screen = await openArea(page, "Administration");
    await choose(screen.getByLabel("Connection", { exact: true }), "fake iotdb");
    await screen.getByRole("button", { name: "New storage group", exact: true }).click();
    let form = page.getByRole("dialog", { name: "New storage group" });
    await form.getByLabel("Storage group path").fill("root.e2e");
    await form.getByRole("button", { name: "Create", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    await screen.getByRole("list", { name: "Storage group list" }).getByRole("button", { name: "root.e2e", exact: true }).click();
    await screen.getByRole("button", { name: "New timeseries", exact: true }).click();
    form = page.getByRole("dialog", { name: "New timeseries" });
    await form.getByLabel("Timeseries path").fill("root.e2e.d1.s1");
    await form.getByLabel("Data type").selectOption("DOUBLE");
    await form.getByLabel("Encoding").selectOption("GORILLA");
    await form.getByLabel("Compression").selectOption("ZSTD");
    await form.getByRole("button", { name: "Create", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    await screen.getByRole("list", { name: "Device list" }).getByRole("button", { name: "root.e2e.d1", exact: true }).click();
    const series = screen.getByRole("list", { name: "Timeseries list" });
    await series.getByRole("button", { name: "root.e2e.d1.s1", exact: true }).waitFor();
    await screenshot(page, "en-US-admin-iotdb");
    await screen.getByRole("button", { name: "Delete timeseries root.e2e.d1.s1" }).click();
    await confirmRemoval(page, "Delete timeseries", "root.e2e.d1.s1", "Delete");
    await series.getByRole("button", { name: "root.e2e.d1.s1", exact: true }).waitFor({ state: "detached" });
    assert.deepEqual(await call("get_iotdb_timeseries", { connectionId: "iotdb", storageGroup: "root.e2e", device: "root.e2e.d1" }), []);
    await screen.getByRole("button", { name: "Delete storage group root.e2e" }).click();
    await confirmRemoval(page, "Delete storage group", "root.e2e", "Delete");
    await screen.getByRole("list", { name: "Storage group list" }).getByRole("button", { name: "root.e2e", exact: true }).waitFor({ state: "detached" });
    assert.ok(!(await call("get_iotdb_storage_groups", { connectionId: "iotdb" })).includes("root.e2e"));

    // A schema template: created with its measurement, shown, mounted, dropped after asking.
    await screen.getByRole("tab", { name: "Schema templates" }).click();
    await screen.getByRole("button", { name: "New template", exact: true }).click();
    form = page.getByRole("dialog", { name: "New template" });
    await form.getByLabel("Template name").fill("e2e_tpl");
    await form.getByLabel("Measurement 1", { exact: true }).fill("temperature");
    await form.getByLabel("Data type 1").selectOption("FLOAT");
    await form.getByLabel("Encoding 1").selectOption("RLE");
    await form.getByLabel("Compression 1").selectOption("SNAPPY");
    await form.getByRole("button", { name: "Create", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    const templates = screen.getByRole("list", { name: "Template list" });
    await templates.getByRole("button", { name: "e2e_tpl", exact: true }).click();
    const nodes = screen.getByRole("table", { name: "Measurements of the template" });
    await nodes.getByRole("cell", { name: "temperature", exact: true }).waitFor();
    assert.deepEqual(
      await nodes.getByRole("row").nth(1).getByRole("cell").allInnerTexts(),
      ["temperature", "FLOAT", "RLE", "SNAPPY"],
    );
    await screen.getByRole("button", { name: "Mount", exact: true }).click();
    form = page.getByRole("dialog", { name: "Mount template e2e_tpl" });
    await form.getByLabel("Path").fill("root.ln.wf03");
    await form.getByRole("button", { name: "Mount", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    await screen.getByRole("button", { name: "Drop template e2e_tpl" }).click();
    await confirmRemoval(page, "Drop template", "e2e_tpl", "Drop");
    await templates.getByRole("button", { name: "e2e_tpl", exact: true }).waitFor({ state: "detached" });
    assert.deepEqual(await call("get_iotdb_templates", { connectionId: "iotdb" }), ["tpl1"]);

    // The other sections answer from the server.
    await screen.getByRole("tab", { name: "Server" }).click();
    await screen.getByRole("table", { name: "Server" }).getByText("1.3.2", { exact: false }).waitFor();
    await screen.getByRole("tab", { name: "Users and privileges" }).click();
    await screen.getByRole("table", { name: "Users" }).waitFor();
  });

  it("tells the next page what an import wrote when its caller went away in the middle", async () => {
    // A caller that sends a large import and goes away once influxd holds part of it: a batch
    // of one row each, so that the import is still under way however long the look takes.
    const rows = Array.from({ length: 100000 }, (_, i) => [String(1704067200000000000n + BigInt(i)), String(i)]);
    const body = JSON.stringify({
      request: {
        connection_id: "influx-1",
        database,
        measurement: "left",
        field_mappings: [
          { source_field: "t", target_field: "t", field_type: "time" },
          { source_field: "v", target_field: "v", field_type: "field", data_type: "number" },
        ],
        data: rows,
        options: { batch_size: 1 },
      },
    });
    const aborting = new AbortController();
    const sent = fetch(`${origin()}/ipc/import_data`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token()}` },
      body,
      signal: aborting.signal,
    }).catch(() => undefined);
    const held = () => seriesValues(influxCli('SELECT count("v") FROM "left"'))[0]?.[1] ?? 0;
    await until(() => held() > 0, "influxd to hold part of the import", 60000);
    aborting.abort();
    await sent;
    // The core stops at its next batch and keeps in its log what it wrote and where it stopped;
    // the page that is open is told the same at once (one started later takes it as it starts).
    await until(async () => /导入的请求方已离开: 连接 influx-1 数据库 .+ 测量 left: 导入已停止：已导入 \d+ 行，停在第 \d+ 行/.test(await call("read_backend_logs")), "the stop to be logged", 30000);
    const notice = page.getByText(/An import stopped when its page went away\s+Database .+, measurement left: Import stopped: \d+ rows imported, stopped at row \d+/);
    await notice.waitFor({ timeout: 30000 });
    const [, written, at] = /Import stopped: (\d+) rows imported, stopped at row (\d+)/.exec(await notice.innerText());
    assert.equal(Number(at), Number(written) + 1);
    // influxd holds what was written, and at most the row cut off on its way.
    const stored = held();
    assert.ok(stored >= Number(written) && stored <= Number(written) + 1, `influxd holds ${stored} rows, the notice says ${written}`);
    // A warning stays until the person dismisses it.
    await page.locator(".notice", { has: notice }).getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached" });
  });

  // Last: the page it leaves behind is a reloaded one.
  it("tells the next page how far an import got when its page was reloaded in the middle", async () => {
    const file = join(exportDir, "cutoff.csv");
    writeFileSync(file, csvOf(1000));
    // The second of the four parts never reaches the core: the page is reloaded while it waits.
    let parts = 0;
    let held;
    const waiting = new Promise((resolve) => (held = resolve));
    await page.route((url) => url.pathname === "/ipc/import_data", async (route) => {
      if (++parts === 2) return held();
      await route.continue();
    });
    const screen = await openArea(page, "Data transfer");
    await choose(screen.getByLabel("Connection", { exact: true }), "local influxd");
    await until(async () => (await screen.getByLabel("Database", { exact: true }).inputValue()) === database, "the database to be chosen");
    await screen.getByRole("button", { name: "Import", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Import a file" });
    await dialog.getByLabel("File", { exact: true }).setInputFiles(file);
    await dialog.getByText("1000 rows · columns: 5").waitFor();
    await dialog.getByLabel("Measurement", { exact: true }).fill("cutoff");
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await waiting;
    await page.reload({ waitUntil: "load" });
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page
      .getByText(`An import from cutoff.csv into ${database}.cutoff ended with its page: rows stored: 250, failed: 0; being written then and not confirmed: 250; not sent: 500.`)
      .waitFor();
    assert.equal(seriesValues(influxCli('SELECT count("value") FROM "cutoff"'))[0][1], 250);
  });
});

describe("data transfer and administration in Chinese", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("zh-CN");
    ({ browser, page } = await openPage("browser-transfer-zh", { timeout: 20000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("draws the transfer and administration screens and the import dialog", async () => {
    const screen = await openArea(page, "数据传输");
    await choose(screen.getByLabel("连接", { exact: true }), "local influxd");
    await screenshot(page, "zh-CN-transfer");
    await screen.getByRole("button", { name: "导入", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "导入文件" });
    const file = join(exportDir, "small.csv");
    writeFileSync(file, csvOf(20));
    await dialog.getByLabel("文件", { exact: true }).setInputFiles(file);
    await dialog.getByRole("table", { name: "字段映射" }).waitFor();
    await screenshot(page, "zh-CN-import");
    await page.keyboard.press("Escape");
    const admin = await openArea(page, "管理");
    await choose(admin.getByLabel("连接", { exact: true }), "local influxd");
    await admin.getByRole("list", { name: "数据库列表" }).getByRole("button", { name: database, exact: true }).click();
    await admin.getByRole("table", { name: "保留策略" }).waitFor();
    await screenshot(page, "zh-CN-admin");
    await admin.getByRole("button", { name: `删除数据库 ${database}` }).click();
    const confirm = page.getByRole("dialog", { name: "删除数据库" });
    await confirm.getByText(new RegExp(`数据库 ${database}`)).waitFor();
    await screenshot(page, "zh-CN-admin-confirm");
    await confirm.getByRole("button", { name: "取消", exact: true }).last().click();
    assert.ok(seriesValues(influxCli("SHOW DATABASES")).some((v) => v[0] === database), "nothing dropped on cancel");
  });
});
