// A measurement's schema, the settings saved by section, recent files, the kept layout and
// closing all tabs, through the interface against the real core, a Debian influxd with
// authentication on and the project's IoTDB server. Controls are found by role and name only.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, influxCli, influxConnection, iotdbConnection, menuAction, openArea, openPage, saveConnections, screenshot, seriesValues, setLanguage, stepWithScreenshot, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-schema-", { timeout: 90000, escape: true });

const database = env("QV_INFLUX_DATABASE");
const work = join(env("QV_EXPORT_DIR"), "schema-settings");

const influx = (statement) => seriesValues(influxCli(statement));

async function expand(item) {
  if ((await item.getAttribute("aria-expanded")) === "false") {
    await item.click();
    await item.press("ArrowRight");
  }
  await until(async () => (await item.getAttribute("aria-expanded")) === "true", "the tree item to open");
}

const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent.trim()));

describe("schema, settings sections, recent files, layout and tabs in English", () => {
  let browser;
  let page;
  before(async () => {
    mkdirSync(work, { recursive: true });
    await setLanguage("en-US");
    await saveConnections([influxConnection("influx-1"), iotdbConnection("iotdb")], ["influx-1", "iotdb"]);
    await call("create_iotdb_storage_group", { connectionId: "iotdb", storageGroup: "root.plant", ttl: null });
    await call("create_iotdb_timeseries", { connectionId: "iotdb", timeseriesPath: "root.plant.pump.pressure", dataType: "DOUBLE", encoding: "GORILLA", compression: "ZSTD" });
    ({ browser, page } = await openPage("browser-schema-settings", { timeout: 20000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("shows a measurement's fields, tags, a tag's values and their count as influxd holds them", async () => {
    const tree = page.getByRole("tree", { name: "Connections" });
    await expand(tree.getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }));
    await expand(tree.getByRole("treeitem", { name: database, exact: true, level: 2 }));
    await tree.getByRole("treeitem", { name: "cpu", exact: true, level: 3 }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Schema", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Schema of cpu" });
    const fields = dialog.getByRole("table", { name: "Fields and their types" });
    await fields.getByRole("cell", { name: "usage", exact: true }).waitFor();
    await fields.getByRole("cell", { name: "float", exact: true }).waitFor();
    const tags = dialog.getByRole("list", { name: "Tag keys" });
    await tags.getByText("region", { exact: true }).waitFor();
    for (const tag of ["host", "region"]) {
      const expected = influx(`SHOW TAG VALUES FROM cpu WITH KEY = "${tag}"`).map((v) => v[1]);
      await dialog.getByRole("button", { name: `Show the values of tag ${tag}` }).click();
      const shown = dialog.getByRole("list", { name: `Values of tag ${tag}` }).getByRole("listitem");
      await until(async () => (await shown.count()) === expected.length, `the ${expected.length} values of ${tag}`);
      assert.deepEqual((await texts(shown)).sort(), [...expected].sort());
      await dialog.getByRole("button", { name: `Count the values of tag ${tag}` }).click();
      await dialog.getByText(`${tag}: ${expected.length} distinct values`, { exact: true }).waitFor();
    }
    await screenshot(page, "en-US-schema-measurement");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
  });

  it("shows a database's measurements and keys from the administration tab, and opens one", async () => {
    const screen = await openArea(page, "Administration");
    await screen.getByLabel("Connection", { exact: true }).selectOption({ label: "local influxd" });
    await screen.getByRole("list", { name: "Database list" }).getByRole("button", { name: database, exact: true }).click();
    await screen.getByRole("button", { name: `Schema of ${database}` }).click();
    const dialog = page.getByRole("dialog", { name: `Schema of ${database}` });
    const measurements = dialog.getByRole("list", { name: "Measurements" });
    await measurements.getByRole("button", { name: "Schema of mem" }).waitFor();
    const expected = influx("SHOW MEASUREMENTS").map((v) => v[0]);
    assert.deepEqual((await texts(measurements.getByRole("button"))).sort(), expected.sort());
    const fieldKeys = dialog.getByRole("list", { name: "Field keys" });
    await fieldKeys.getByText("free", { exact: true }).waitFor();
    await fieldKeys.getByText("usage", { exact: true }).waitFor();
    await measurements.getByRole("button", { name: "Schema of mem" }).click();
    const mem = page.getByRole("dialog", { name: "Schema of mem" });
    await mem.getByRole("table", { name: "Fields and their types" }).getByRole("cell", { name: "integer", exact: true }).waitFor();
    await mem.getByRole("button", { name: `Back to ${database}` }).click();
    await page.getByRole("dialog", { name: `Schema of ${database}` }).waitFor();
    await page.keyboard.press("Escape");
  });

  it("shows an IoTDB device's timeseries with their types", async () => {
    const screen = await openArea(page, "Administration");
    await screen.getByLabel("Connection", { exact: true }).selectOption({ label: "fake iotdb" });
    await screen.getByRole("list", { name: "Storage group list" }).getByRole("button", { name: "root.plant", exact: true }).click();
    await screen.getByRole("list", { name: "Device list" }).getByRole("button", { name: "root.plant.pump", exact: true }).click();
    await screen.getByRole("button", { name: "Schema of root.plant.pump" }).click();
    const dialog = page.getByRole("dialog", { name: "Schema of root.plant.pump" });
    const series = dialog.getByRole("table", { name: "Timeseries list" });
    await series.getByRole("cell", { name: "root.plant.pump.pressure", exact: true }).waitFor();
    await series.getByRole("cell", { name: "DOUBLE", exact: true }).waitFor();
    await page.keyboard.press("Escape");
  });

  it("saves each settings section, leaves the others as the core has them, and reads them back after a reload", async () => {
    await menuAction(page, "preferences");
    const screen = page.getByRole("tabpanel");
    await screen.getByLabel("Query timeout (ms)").waitFor();
    // Another window changes the editor meanwhile; this page's save must not undo that.
    const before = await call("get_app_settings");
    await call("update_editor_settings", { editorSettings: { ...before.editor, tab_size: 8 } });
    await screen.getByLabel("Query timeout (ms)").fill("12345");
    await screen.getByLabel("Colour scheme").selectOption({ label: "Classic Blue" });
    await screen.getByLabel("Session length (s)").selectOption("600");
    await screen.getByLabel("Default monitoring mode").selectOption({ label: "This machine" });
    await screen.getByLabel("Allow DROP statements", { exact: false }).check();
    await screen.getByRole("button", { name: "Save", exact: true }).click();
    await screen.getByText("Settings saved").waitFor();
    assert.equal((await call("get_query_settings")).timeout, 12345);
    assert.equal((await call("get_monitoring_settings")).default_mode, "local");
    assert.equal((await call("get_controller_settings")).allow_drop_statements, true);
    const after = await call("get_app_settings");
    assert.equal(after.visualization.color_scheme, "blue");
    assert.equal(after.security.session_timeout, 600);
    assert.equal(after.editor.tab_size, 8, "the editor as the other window left it");

    await page.reload({ waitUntil: "load" });
    await menuAction(page, "preferences");
    const again = page.getByRole("tabpanel");
    await until(async () => (await again.getByLabel("Query timeout (ms)").inputValue()) === "12345", "the saved timeout");
    assert.equal(await again.getByLabel("Colour scheme").inputValue(), "blue");
    assert.equal(await again.getByLabel("Default monitoring mode").inputValue(), "local");
    assert.equal(await again.getByLabel("Tab size").inputValue(), "8");
    assert.ok(await again.getByLabel("Allow DROP statements", { exact: false }).isChecked());
    await screenshot(page, "en-US-settings-sections");
  });

  it("lists an opened query file among the recent files and opens it again from there", async () => {
    const file = join(work, "recent-query.sql");
    writeFileSync(file, "SHOW MEASUREMENTS -- kept among the recent files\n");
    await menuAction(page, "open_file");
    const ask = page.getByRole("dialog", { name: "Open file" });
    await ask.getByLabel("File path").fill(file);
    await ask.getByRole("button", { name: "Open", exact: true }).click();
    const tab = page.getByRole("tab", { name: "recent-query.sql" });
    await tab.waitFor();
    // The tab opens first; the file joins the recent ones just after.
    await until(async () => (await call("get_workspace_layout")).recent_files[0] === file, "the file among the recent ones");
    await page.getByRole("button", { name: "Close recent-query.sql" }).click();
    await tab.waitFor({ state: "detached" });

    await page.reload({ waitUntil: "load" });
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "System", exact: true }).click();
    const system = page.getByRole("tabpanel");
    await page.getByRole("tablist", { name: "System" }).getByRole("tab", { name: "Files", exact: true }).click();
    await system.getByRole("list", { name: "Files opened lately" }).getByText(file, { exact: true }).waitFor();
    await system.getByRole("button", { name: `Open ${file}` }).click();
    await tab.waitFor();
    await page.getByRole("textbox", { name: "Query editor" }).getByText("SHOW MEASUREMENTS -- kept among the recent files").waitFor();
  });

  it("keeps the sidebar's width and whether the sidebar and status bar show after a reload", async () => {
    const sidebar = page.getByRole("navigation", { name: "Data sources" });
    await sidebar.evaluate((el) => (el.style.width = "420px"));
    await until(async () => (await call("get_workspace_layout")).panel_sizes.sidebar === 420, "the width to be kept");
    await page.reload({ waitUntil: "load" });
    await sidebar.waitFor();
    assert.equal(Math.round((await sidebar.boundingBox()).width), 420);

    await menuAction(page, "toggle_sidebar");
    await menuAction(page, "toggle_statusbar");
    await sidebar.waitFor({ state: "detached" });
    await until(async () => {
      const sizes = (await call("get_workspace_layout")).panel_sizes;
      return sizes.sidebar_visible === 0 && sizes.statusbar_visible === 0;
    }, "the hidden sidebar and status bar to be kept");
    await page.reload({ waitUntil: "load" });
    await page.getByRole("navigation", { name: /^(Areas|功能区)$/ }).waitFor();
    assert.equal(await sidebar.count(), 0);
    assert.equal(await page.getByRole("status", { name: "Status bar" }).count(), 0);
    await menuAction(page, "toggle_sidebar");
    await menuAction(page, "toggle_statusbar");
    await sidebar.waitFor();
    await page.getByRole("status", { name: "Status bar" }).waitFor();
    // The recent files stay as they were through the layout's saves.
    assert.equal((await call("get_workspace_layout")).recent_files[0], join(work, "recent-query.sql"));
  });

  it("closes all tabs at once, and the workspace keeps none of them", async () => {
    const strip = page.getByRole("tablist", { name: "Workspace tabs" });
    await strip.getByRole("button", { name: "New query", exact: true }).click();
    await strip.getByRole("button", { name: "New query", exact: true }).click();
    await until(async () => (await call("get_workspace_tabs")).length >= 3, "the tabs to be stored");
    await strip.getByRole("button", { name: "Close all tabs" }).click();
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    assert.equal(await page.getByRole("tab").count(), 0);
    await until(async () => (await call("get_workspace_tabs")).length === 0, "the workspace to be empty");
    assert.equal(await call("get_active_workspace_tab"), null);
    await page.reload({ waitUntil: "load" });
    await page.getByRole("navigation", { name: /^(Areas|功能区)$/ }).waitFor();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.getByRole("tab").count(), 0);
  });
});
