// A query tab's explain, check and run-all, a saved query edited in place, a connection's details,
// the test of every connection with the background checks, and the connection form's detection,
// through the interface against the real core, a Debian influxd with authentication on and the
// project's 2.x server and IoTDB server. Controls are found by role and name only.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, iotdbConnection, menuAction, openPage, saveConnections, screenshot, setLanguage, stepWithScreenshot, typeQuery, until, v2Connection } from "./lib.mjs";

const it = stepWithScreenshot("failed-query-tools-", { timeout: 90000, escape: true });

const influxPort = env("QV_INFLUX_PORT");
const influxUser = env("QV_INFLUX_USER");
const influxPassword = env("QV_INFLUX_PASSWORD");
const v2Port = env("QV_V2_PORT");

async function closeDialog(page, dialog) {
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
}

describe("query tools, connection details and detection in English", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("en-US");
    await saveConnections([influxConnection("influx-1"), v2Connection("influx-2"), iotdbConnection("iotdb")], ["influx-1"]);
    ({ browser, page } = await openPage("browser-query-tools", { timeout: 20000, step: it }));
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "New query" }).first().click();
    await page.getByRole("textbox", { name: "Query editor" }).first().waitFor();
  });
  after(async () => {
    if (browser) {
      assert.deepEqual(browser.refusals(), []);
      await browser.close();
    }
  });

  it("explains a statement from the tab's button and from the menu", async () => {
    await typeQuery(page, "SELECT * FROM cpu");
    await page.getByRole("button", { name: "Explain", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Explain the statement" });
    const plan = dialog.getByLabel("Explanation");
    await plan.waitFor();
    assert.match(await plan.innerText(), /query type: Data query/);
    await screenshot(page, "en-US-explain");
    await closeDialog(page, dialog);

    await typeQuery(page, "SHOW MEASUREMENTS");
    await menuAction(page, "query_plan");
    await until(async () => /query type: Metadata query/.test(await plan.innerText()), "the menu's explanation");
    await closeDialog(page, dialog);
  });

  it("checks a statement and shows the core's findings", async () => {
    await typeQuery(page, "SELECT * FROM cpu");
    await page.getByRole("button", { name: "Check", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Check the statement" });
    await dialog.getByRole("status").getByText("The statement can be run; see the notes below").waitFor();
    assert.match(await dialog.getByRole("list", { name: "Warnings" }).innerText(), /Line 1, column 1: Avoid SELECT \*; naming the fields needed makes queries faster/);
    assert.match(await dialog.getByRole("list", { name: "Suggestions" }).innerText(), /LIMIT/);
    assert.equal(await dialog.getByRole("list", { name: "Errors" }).count(), 0);
    await closeDialog(page, dialog);

    await typeQuery(page, "TRUNCATE cpu");
    await page.getByRole("button", { name: "Check", exact: true }).click();
    await dialog.getByRole("status").getByText("The statement would be refused").waitFor();
    assert.match(await dialog.getByRole("list", { name: "Errors" }).innerText(), /The query contains a potentially dangerous operation: TRUNCATE/);
    await screenshot(page, "en-US-check");
    await closeDialog(page, dialog);
  });

  it("runs every statement in turn and shows where a batch stopped", async () => {
    await typeQuery(page, "SELECT * FROM cpu;\nSELECT FROM WHERE;\nSHOW MEASUREMENTS");
    await page.getByRole("button", { name: "Run all", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Run all statements" });
    const alert = dialog.getByRole("alert");
    await alert.waitFor();
    assert.match(await alert.innerText(), /Query 2 failed/);
    const items = dialog.getByRole("list", { name: "Statements of the run" }).getByRole("listitem");
    assert.equal(await items.count(), 3);
    // Each statement keeps its own answer, also when a later one fails.
    assert.match(await items.nth(0).innerText(), /Statement 1 \(line 1\)[\s\S]*Ran: 2 rows/);
    assert.match(await items.nth(1).innerText(), /Statement 2 \(line 2\)[\s\S]*SELECT FROM WHERE[\s\S]*failed/);
    assert.match(await items.nth(2).innerText(), /Statement 3 \(line 3\)[\s\S]*Not run/);
    await screenshot(page, "en-US-run-all-stopped");
    await closeDialog(page, dialog);

    await typeQuery(page, "SELECT * FROM cpu;\nSHOW MEASUREMENTS");
    await page.getByRole("button", { name: "Run all", exact: true }).click();
    await dialog.getByRole("status").getByText("All 2 statements ran").waitFor();
    assert.match(await items.nth(0).innerText(), /Ran: 2 rows/);
    await dialog.getByRole("button", { name: "Show the result of statement 2" }).click();
    await dialog.waitFor({ state: "hidden" });
    const grid = page.getByRole("grid", { name: "Results" });
    await until(async () => /mem/.test(await grid.innerText()), "the second statement's rows in the grid");
  });

  it("edits a saved query's name, statement and description", async () => {
    await typeQuery(page, "SELECT usage FROM cpu");
    await page.getByRole("button", { name: "Save query", exact: true }).click();
    const saving = page.getByRole("dialog", { name: "Save query" });
    await saving.getByLabel("Name", { exact: true }).fill("cpu rows");
    await saving.getByRole("button", { name: "Save", exact: true }).click();
    await saving.waitFor({ state: "hidden" });

    await page.getByRole("button", { name: "Saved queries", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Saved queries" });
    await dialog.getByRole("button", { name: "Edit saved query cpu rows" }).click();
    const form = dialog.getByRole("form", { name: "Edit saved query cpu rows" });
    await form.getByLabel("Name", { exact: true }).fill("");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.getByRole("alert").getByText("Enter a name").waitFor();
    await form.getByLabel("Name", { exact: true }).fill("cpu by host");
    await form.getByLabel("Description", { exact: true }).fill("mean per host");
    await form.getByLabel("Statement", { exact: true }).fill("SELECT mean(usage) FROM cpu GROUP BY host");
    await screenshot(page, "en-US-saved-editing");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "hidden" });
    const list = dialog.getByRole("list", { name: "Saved queries" });
    await list.getByText("cpu by host").waitFor();
    assert.match(await list.innerText(), /mean per host[\s\S]*SELECT mean\(usage\) FROM cpu GROUP BY host/);
    await screenshot(page, "en-US-saved-edited");
    await closeDialog(page, dialog);

    const saved = await call("get_saved_queries", {});
    assert.equal(saved.length, 1);
    assert.deepEqual([saved[0].name, saved[0].description, saved[0].query], ["cpu by host", "mean per host", "SELECT mean(usage) FROM cpu GROUP BY host"]);
  });

  it("shows a connection's details with its server and pool", async () => {
    const tree = page.getByRole("tree", { name: "Connections" });
    await tree.getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "More connection actions" }).click();
    await page.getByRole("menu").getByRole("menuitem", { name: "Details", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Details of local influxd" });
    const saved = dialog.getByRole("region", { name: "Saved settings" });
    await saved.waitFor();
    assert.match(await saved.innerText(), new RegExp(`127\\.0\\.0\\.1:${influxPort}[\\s\\S]*admin`));
    assert.match(await dialog.getByRole("region", { name: "State" }).innerText(), /Connected/);
    assert.match(await dialog.getByRole("region", { name: "Server" }).innerText(), /build · Version\s*\d/);
    assert.match(await dialog.getByRole("region", { name: "Connection pool" }).innerText(), /Connections\s*\d/);
    await screenshot(page, "en-US-connection-details");
    await closeDialog(page, dialog);

    await tree.getByRole("treeitem", { name: "fake 2.x", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "More connection actions" }).click();
    await page.getByRole("menu").getByRole("menuitem", { name: "Details", exact: true }).click();
    const other = page.getByRole("dialog", { name: "Details of fake 2.x" });
    await other.getByText("The server's own details are shown while the connection is connected.").waitFor();
    assert.match(await other.getByRole("region", { name: "State" }).innerText(), /Disconnected/);
    await closeDialog(page, other);
  });

  it("tests every connected connection and switches the background checks", async () => {
    await page.getByRole("button", { name: "Test all", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Health of the connections" });
    const results = dialog.getByRole("list", { name: "Test results" });
    await results.waitFor();
    assert.match(await results.innerText(), /local influxd\s*Connected in \d+ ms/);
    assert.doesNotMatch(await results.innerText(), /fake 2\.x/);

    const interval = dialog.getByLabel("Interval (s)");
    const toggle = dialog.getByLabel("Check the connections in the background");
    await interval.fill("0");
    await toggle.click();
    await dialog.getByRole("alert").getByText("The interval must be a whole number of seconds above 0").waitFor();
    assert.equal(await toggle.isChecked(), false);
    await interval.fill("1");
    await toggle.click();
    await until(async () => (await toggle.isChecked()) && (await interval.isDisabled()), "the monitor to run");
    await screenshot(page, "en-US-test-all");
    // Each pass of the monitor tests the connection again: it reads "connecting" while a test
    // runs, never "error", and comes back to "connected".
    const seen = new Set();
    for (let i = 0; i < 6; i++) {
      seen.add((await call("get_connection_status", { connectionId: "influx-1" })).status);
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.ok(!seen.has("error"), [...seen].join(", "));
    await until(async () => (await call("get_connection_status", { connectionId: "influx-1" })).status === "connected", "connected again");
    await toggle.click();
    await until(async () => !(await interval.isDisabled()), "the monitor to stop");
    await closeDialog(page, dialog);
  });

  it("detects a server in the connection form and applies the suggestions", async () => {
    await page.getByRole("button", { name: "New connection", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "New connection" });
    await dialog.getByText("Detection recognises: InfluxDB 1.x, InfluxDB 2.x, InfluxDB 3.x, Apache IoTDB").waitFor();
    await dialog.getByLabel("Name", { exact: true }).fill("detected");
    await dialog.getByLabel("Port", { exact: true }).fill(v2Port);
    await dialog.getByRole("button", { name: "Quick detect", exact: true }).click();
    await dialog.getByRole("status").getByText("Detected InfluxDB 2.x").waitFor();
    assert.equal(await dialog.getByLabel("Version", { exact: true }).inputValue(), "2.x");

    await dialog.getByLabel("Token", { exact: true }).fill(env("QV_V2_TOKEN"));
    await dialog.getByRole("button", { name: "Detect", exact: true }).click();
    const found = dialog.getByRole("region", { name: "Detection" });
    await found.getByText("The server accepts these settings").waitFor();
    const suggested = found.getByRole("definition");
    await until(async () => (await suggested.allInnerTexts()).includes(env("QV_V2_BUCKET")), "the suggested bucket");
    assert.match(await found.innerText(), /Flux/);
    await dialog.getByLabel("Organization", { exact: true }).fill("own org");
    await found.getByRole("button", { name: "Apply suggestions", exact: true }).click();
    await dialog.getByRole("status").getByText("Applied the suggested settings").waitFor();
    assert.equal(await dialog.getByLabel("Bucket", { exact: true }).inputValue(), env("QV_V2_BUCKET"));
    assert.equal(await dialog.getByLabel("Organization", { exact: true }).inputValue(), "own org", "what the person typed stays");
    assert.equal(await dialog.getByLabel("Query language", { exact: true }).inputValue(), "Flux");
    await screenshot(page, "en-US-detection");

    // The 1.x server with a wrong password is found but not accepted.
    await dialog.getByLabel("Version", { exact: true }).selectOption("1.x");
    await dialog.getByLabel("Port", { exact: true }).fill(influxPort);
    await dialog.getByLabel("Username", { exact: true }).fill(influxUser);
    await dialog.getByLabel("Password", { exact: true }).fill("wrong-password");
    await dialog.getByRole("button", { name: "Detect", exact: true }).click();
    await found.getByText("The server does not accept these settings (check the credentials)").waitFor();
    await dialog.getByLabel("Password", { exact: true }).fill(influxPassword);
    await dialog.getByRole("button", { name: "Detect", exact: true }).click();
    await found.getByText("The server accepts these settings").waitFor();
    await found.getByRole("button", { name: "Apply suggestions", exact: true }).click();
    assert.equal(await dialog.getByLabel("Database", { exact: true }).inputValue(), "e2e", "the first database influxd lists");
    await closeDialog(page, dialog);
  });

  it("runs an IoTDB tab's statements in turn", async () => {
    await call("connect_to_database", { connectionId: "iotdb" });
    const tree = page.getByRole("tree", { name: "Connections" });
    await until(async () => /Connected/.test((await tree.getByRole("treeitem", { name: "fake iotdb", exact: true, level: 1 }).getAttribute("title")) ?? ""), "the IoTDB connection's state");
    await tree.getByRole("treeitem", { name: "fake iotdb", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "New query" }).first().click();
    await until(async () => (await page.getByRole("combobox", { name: "Connection", exact: true }).inputValue()) === "iotdb", "the IoTDB tab");
    await page.getByRole("textbox", { name: "Query editor" }).click();
    await page.keyboard.insertText("SHOW DATABASES;\nSELECT s1 FROM root.sg.d1");
    await page.getByRole("button", { name: "Run all", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Run all statements" });
    await dialog.getByRole("status").getByText("All 2 statements ran").waitFor();
    await dialog.getByRole("button", { name: "Show the result of statement 1" }).click();
    await dialog.waitFor({ state: "hidden" });
    await until(async () => /root\.ln/.test(await page.getByRole("grid", { name: "Results" }).innerText()), "the IoTDB databases in the grid");
  });
});

describe("query tools and connection details in Chinese", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("zh-CN");
    ({ browser, page } = await openPage("browser-query-tools-zh", { timeout: 20000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("checks a statement and shows a connection's details", async () => {
    const editor = page.getByRole("textbox", { name: "查询编辑器" }).first();
    if (!(await editor.count())) await page.getByRole("button", { name: "新建查询" }).first().click();
    await editor.click();
    await page.keyboard.press("Control+A");
    await page.keyboard.insertText("SELECT * FROM cpu");
    await page.getByRole("button", { name: "检查", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "检查语句" });
    assert.match(await dialog.getByRole("list", { name: "警告" }).innerText(), /第 1 行第 1 列：建议避免使用 SELECT \*/);
    await screenshot(page, "zh-CN-check");
    await page.keyboard.press("Escape");

    await page.getByRole("tree", { name: "连接" }).getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "更多连接操作" }).click();
    await page.getByRole("menu").getByRole("menuitem", { name: "详细信息", exact: true }).click();
    const details = page.getByRole("dialog", { name: "local influxd 的详细信息" });
    await details.getByRole("region", { name: "连接池" }).waitFor();
    await screenshot(page, "zh-CN-connection-details");
    await page.keyboard.press("Escape");
  });
});
